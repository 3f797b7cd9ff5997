#include "internal/base/clock.h"

namespace tarvosel::base {
namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(const Context& ctx, SteadyTime t) const override { return !ctx.WaitUntil(t); }
};

}  // namespace

const Clock& SystemClock() {
  // Never destroyed: a thread still ending while the process exits may ask
  // the time after static destructors have run.
  static const RealClock* clock = new RealClock();
  return *clock;
}

FakeClock::FakeClock(WallTime wall, SteadyTime steady) : wall_(wall), steady_(steady) {}

WallTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

SteadyTime FakeClock::Steady() const {
  std::lock_guard lk(mu_);
  return steady_;
}

bool FakeClock::SleepUntil(const Context& ctx, SteadyTime t) const {
  auto wake = ctx.AfterDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  // The thread that ended ctx may still be inside the wake-up, which locks
  // this clock; a test may destroy the clock as soon as its sleepers are
  // back.
  StopOnExit stopWake(wake);
  std::unique_lock lk(mu_);
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return steady_ >= t || ctx.Done(); });
  --sleepers_;
  return steady_ >= t && !ctx.Done();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  cv_.notify_all();
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

void FakeClock::WaitForSleepers(int n) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return sleepers_ >= n; });
}

int FakeClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

}  // namespace tarvosel::base
