// The two-way copy that carries one game connection over one stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "internal/base/clock.h"
#include "internal/base/stream.h"

namespace tarvosel::tunnel {

// Ours: the copy buffer of each direction.
inline constexpr std::size_t kProxyBuffer = 32 * 1024;
// Ours: how long a copy towards the relay may stand still in one write
// after the game client has gone before both copies are ended.
inline constexpr base::Duration kStallAfterHangup = std::chrono::seconds(2);

// How Proxy learns that the game side has gone while neither copy reads it:
// the copy towards the relay is stuck in a write the relay never takes, the
// copy towards the game in a read the relay never answers. wait blocks until
// the game client has hung up (ok) or its connection is closed (an error).
struct GameHangup {
  std::function<base::Status()> wait;
  const base::Clock* clock = &base::SystemClock();
};

// Copies a to b on the calling task and b to a on a task of its own, until
// both have ended. There is no half-close: whichever direction ends first
// (end of stream, or a failed read or write) closes both sides, which ends
// the other direction too. Close errors are ignored.
//
// With hangup.wait, a third task watches the game side (a): once the game
// client has gone, a copy towards b that still moves runs on to the end of
// the game's bytes, and one that stands in the same write for
// kStallAfterHangup ends both copies.
//
// A task that cannot be started (the system is out of threads) refuses the
// connection: both sides are closed and a line is logged.
void Proxy(base::ReadWriteCloser& a, base::ReadWriteCloser& b, const GameHangup& hangup = {});

}  // namespace tarvosel::tunnel
