// A timer one thread sleeps on while other threads move its deadline.
//
// A condition variable's timed wait cannot be moved without waking the
// sleeper, and on an idle connection that wake-up is most of what the
// connection costs. This timer is set by a system call alone: the sleeper
// stays asleep until the deadline it finds when the deadline comes, or until
// a thread makes it fire at once. Linux: a timerfd on the monotonic clock;
// Windows: a waitable timer.
//
// Any thread may call Arm, Disarm and Fire; one thread at a time calls Wait.
// A firing that nobody has waited for yet is kept until Wait takes it.
// Waking early is always allowed (a sleeper re-checks its own state), so a
// setting the system refuses makes the timer fire at once instead of being
// lost.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarvosel::base {

class WakeTimer {
 public:
  static Result<std::unique_ptr<WakeTimer>> New();
  ~WakeTimer();
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;

  // Fires at t on the steady clock, replacing any earlier setting; a time
  // already past fires at once.
  void Arm(SteadyTime t);
  // Fires at once.
  void Fire();
  // Cancels the setting; a firing already kept may still wake one Wait.
  void Disarm();
  // Blocks until the timer fires, and takes the firing.
  void Wait();

  struct Impl;

 private:
  explicit WakeTimer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvosel::base
