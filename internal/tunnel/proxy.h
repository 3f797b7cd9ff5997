// The two-way copy that carries one game connection over one stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace tarvosel::tunnel {

// Ours: the copy buffer of each direction.
inline constexpr std::size_t kProxyBuffer = 32 * 1024;
// Ours: how long the copy towards the relay may stand in one write before
// the game side is read ahead of it, so that the game client's close is
// seen even while the relay takes nothing.
inline constexpr base::Duration kReadAheadAfter = std::chrono::seconds(1);
// Ours: the most game bytes held ahead of a relay that takes nothing, per
// connection. With the socket buffers and the stream's window in front of
// it, this is how much a game client may leave unsent when it goes and
// still have its close noticed.
inline constexpr std::size_t kReadAheadLimit = 1 << 20;
// Ours: how long a copy towards the relay may stand still in one write
// after the game client has gone before both copies are ended.
inline constexpr base::Duration kStallAfterHangup = std::chrono::seconds(2);

// Copies a (the game side) to b (the relay's stream) on the calling task and
// b to a on a task of its own, until both have ended. There is no
// half-close: whichever direction ends first (end of stream, or a failed
// read or write) closes both sides, which ends the other direction too.
// Close errors are ignored.
//
// A third task watches the copy towards b. Once it has stood in one write
// for kReadAheadAfter, that task reads a from then on, up to kReadAheadLimit
// bytes ahead of the writes: so the game client's end is seen while the relay
// takes nothing. After the game's end, a copy that still moves runs on to the
// end of the game's bytes, and one that stands in the same write for
// kStallAfterHangup ends both copies.
//
// A task that cannot be started (the system is out of threads) refuses the
// connection: both sides are closed and a line is logged.
//
// first, when given, is written to b before any of a's bytes, under the same
// watch: a relay that takes not even that still lets the game client go. The
// error of that write is returned; every other way out returns ok.
base::Status Proxy(base::ReadWriteCloser& a, base::ReadWriteCloser& b,
                   std::span<const std::uint8_t> first = {},
                   const base::Clock& clock = base::SystemClock());

}  // namespace tarvosel::tunnel
