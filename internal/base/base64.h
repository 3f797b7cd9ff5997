// Standard base64 (RFC 4648 alphabet, "=" padding) as key texts, signatures
// and signed documents use it, decoded with Go's rules: carriage returns and
// line feeds anywhere are skipped, the unused low bits of the last character
// need not be zero, and an error names the offset of the first offending
// character ("illegal base64 data at input byte %d").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace tarvosel::base {

Result<Bytes> DecodeBase64(std::string_view s);
// Padded standard base64 of b.
std::string EncodeBase64(std::span<const std::uint8_t> b);
// s without Unicode white space (Go's unicode.IsSpace) at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace tarvosel::base
