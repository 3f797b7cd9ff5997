// The capture-list exchange: on a stream of its own the client sends the
// control request "tarvosel-control:capture-list-v1" as its destination
// header and reads the relay's answer until the relay ends the stream.
//
// The answer is lines (LF, or CRLF, ends a line; the last may end at the end
// of the stream). Line 1, trimmed, is "OK tarvosel-capture-list-v1", then one
// capture entry per line; or "ERR <reason>" / "ERR", a refusal. An entry is
// an address or an address prefix; "#" starts a comment; blank lines are
// skipped.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/prefix.h"
#include "internal/base/stream.h"

namespace tarvosel::relay {

inline constexpr std::string_view kCaptureListRequest = "tarvosel-control:capture-list-v1";
inline constexpr std::string_view kCaptureListOK = "OK tarvosel-capture-list-v1";
// Longest line of the answer, in bytes, line feed not counted.
inline constexpr std::size_t kMaxCaptureLine = 65535;
// Ours: the whole answer. A real list of up to 120 prefixes with comments
// is a few kilobytes; this keeps a misbehaving relay from filling memory.
inline constexpr std::size_t kMaxCaptureAnswer = 1 << 20;
// Ours: how long the relay may take to send the whole answer and end the
// stream, so a relay that never ends it cannot hold the relay task.
inline constexpr std::chrono::seconds kCaptureAnswerTimeout{30};

// Reads and parses the whole answer from r.
base::Result<std::vector<base::IpPrefix>> ParseCaptureListResponse(base::Reader& r);
// The entries in order; the first bad entry fails the whole list; "capture
// list is empty" when no prefix results.
base::Result<std::vector<base::IpPrefix>> ParseCaptureList(const std::vector<std::string>& entries);
// One entry: a prefix, nothing (blank or comment only), or the address
// parser's error.
base::Result<std::optional<base::IpPrefix>> parseCaptureEntry(std::string_view entry);
// "capture list received: N destination prefixes", then one line per prefix.
void logCapturePrefixes(const std::vector<base::IpPrefix>& prefixes);

}  // namespace tarvosel::relay
