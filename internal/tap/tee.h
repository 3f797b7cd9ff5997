// The observer tee: wraps the game side of one carried connection so that
// the observer (observer.h) gets a copy of every byte read from the game
// client and every byte written to it, without ever slowing, blocking or
// changing the relaying. Each copy goes on a bounded queue without waiting
// and is written to the observer by a pump task of its own; an observer
// that falls behind or fails is detached from the connection, and the
// connection goes on untouched.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/stream.h"
#include "internal/tap/observer.h"

namespace tarvosel::tap {

// Ours, tunable.
inline constexpr std::size_t chunkBacklog = 256;              // chunks per direction
inline constexpr std::chrono::seconds closeGrace{1};           // pumps' time to drain after detach

// rw must stay valid for as long as the returned stream is used; the tee
// does not own it, but its Close closes it. c is owned by the tee and
// closed exactly once, after the detach. nullptr (and a log line) when the
// tee's tasks cannot be started: the connection then goes on untapped.
std::unique_ptr<base::ReadWriteCloser> Tee(base::ReadWriteCloser& rw, std::unique_ptr<Conn> c,
                                           std::string dest,
                                           const base::Clock& clock = base::SystemClock());

}  // namespace tarvosel::tap
