// Time comes from a Clock so that tests can step it: Now() is the wall clock
// (log stamps, dates), Steady() is what deadlines and timers run on, so a
// wall-clock change neither fires nor loses a timer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/base/context.h"

namespace tarvosel::base {

using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual SteadyTime Steady() const = 0;
  // Blocks until Steady() reaches t or ctx is done; false when ctx ended
  // first.
  virtual bool SleepUntil(const Context& ctx, SteadyTime t) const = 0;
  bool SleepFor(const Context& ctx, Duration d) const { return SleepUntil(ctx, Steady() + d); }
};

// The process's real clock.
const Clock& SystemClock();

// A clock that moves only when a test advances it. Sleepers wake when the
// time they wait for is reached.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wall = WallTime{} + std::chrono::hours(24 * 365 * 50),
                     SteadyTime steady = SteadyTime{} + std::chrono::hours(1));
  WallTime Now() const override;
  SteadyTime Steady() const override;
  bool SleepUntil(const Context& ctx, SteadyTime t) const override;

  void Advance(Duration d);
  // Moves the wall clock alone, as a user changing the system time would.
  void SetWall(WallTime t);
  // Blocks (real time) until at least n callers are inside SleepUntil, so a
  // test can advance the clock only once a loop is waiting.
  void WaitForSleepers(int n) const;
  int Sleepers() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  WallTime wall_;
  SteadyTime steady_;
  mutable int sleepers_ = 0;
};

}  // namespace tarvosel::base
