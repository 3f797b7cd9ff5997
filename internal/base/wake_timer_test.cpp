#include "internal/base/wake_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace tarvosel::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds only a failure: a correct timer wakes long before it.
constexpr auto kGenerous = 5s;

std::unique_ptr<WakeTimer> newTimer() {
  auto t = WakeTimer::New();
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Message());
  return t ? std::move(*t) : nullptr;
}

// Starts one Wait on its own thread. woke() reports when it returned, or
// nullopt if it is still asleep after `within`; a waiter still asleep at the
// end is released with Fire, so a broken timer fails the test instead of
// hanging it.
class Waiter {
 public:
  explicit Waiter(WakeTimer& t) : t_(t), woke_(done_.get_future().share()) {
    thread_ = std::thread([this] {
      t_.Wait();
      done_.set_value(Clock::now());
    });
  }
  ~Waiter() {
    // One Fire, so that no spare firing is left for the next waiter.
    if (woke_.wait_for(0s) != std::future_status::ready) t_.Fire();
    while (woke_.wait_for(kGenerous) != std::future_status::ready) t_.Fire();
    thread_.join();
  }
  std::optional<SteadyTime> woke(Clock::duration within) {
    if (woke_.wait_for(within) != std::future_status::ready) return std::nullopt;
    return woke_.get();
  }

 private:
  WakeTimer& t_;
  std::promise<SteadyTime> done_;
  std::shared_future<SteadyTime> woke_;
  std::thread thread_;
};

TEST(WakeTimer, WaitReturnsNotBeforeTheDeadline) {
  auto t = newTimer();
  ASSERT_TRUE(t);
  for (auto delay : {1ms, 40ms}) {
    SteadyTime deadline = Clock::now() + delay;
    t->Arm(deadline);
    Waiter w(*t);
    auto woke = w.woke(kGenerous);
    ASSERT_TRUE(woke) << "delay " << delay.count() << " ms";
    EXPECT_GE(*woke, deadline) << "delay " << delay.count() << " ms";
  }
}

TEST(WakeTimer, DeadlineMovedWhileWaiting) {
  auto t = newTimer();
  ASSERT_TRUE(t);
  // Earlier: the sleeper wakes at the new deadline, not the old one.
  t->Arm(Clock::now() + 1h);
  {
    Waiter w(*t);
    EXPECT_FALSE(w.woke(30ms));
    SteadyTime deadline = Clock::now() + 40ms;
    t->Arm(deadline);
    auto woke = w.woke(kGenerous);
    ASSERT_TRUE(woke);
    EXPECT_GE(*woke, deadline);
  }
  // Later: the old deadline no longer wakes it.
  t->Arm(Clock::now() + 150ms);
  {
    Waiter w(*t);
    t->Arm(Clock::now() + 1h);
    EXPECT_FALSE(w.woke(400ms));
  }
}

TEST(WakeTimer, DisarmKeepsTheSleeperAsleepUntilFire) {
  auto t = newTimer();
  ASSERT_TRUE(t);
  t->Arm(Clock::now() + 150ms);
  Waiter w(*t);
  t->Disarm();
  EXPECT_FALSE(w.woke(400ms));
  t->Fire();
  EXPECT_TRUE(w.woke(kGenerous));
}

// A time that has come or is long gone (down to the clock's start and
// beyond, where a timerfd would read zero as "disarm") fires at once; the
// far future never does.
TEST(WakeTimer, ArmAtTheEdgesOfTime) {
  auto t = newTimer();
  ASSERT_TRUE(t);
  struct Case {
    const char* name;
    std::function<SteadyTime()> at;
    bool fires;
  };
  const Case cases[] = {
      {"now", [] { return Clock::now(); }, true},
      {"an hour ago", [] { return Clock::now() - 1h; }, true},
      {"the clock's start", [] { return SteadyTime{}; }, true},
      {"the clock's start plus 1 ns", [] { return SteadyTime{} + 1ns; }, true},
      {"the earliest time", [] { return SteadyTime::min(); }, true},
      {"the latest time", [] { return SteadyTime::max(); }, false},
  };
  for (const Case& c : cases) {
    t->Arm(c.at());
    Waiter w(*t);
    EXPECT_EQ(w.woke(c.fires ? kGenerous : 200ms).has_value(), c.fires) << c.name;
  }
}

// A firing made before anyone waits is kept for the next Wait, whatever
// setting comes after it, and one Wait takes all that came before it.
TEST(WakeTimer, FiringIsKeptUntilOneWaitTakesIt) {
  auto t = newTimer();
  ASSERT_TRUE(t);
  struct Case {
    const char* name;
    std::function<void(WakeTimer&)> before;
  };
  const Case cases[] = {
      {"fire", [](WakeTimer& w) { w.Fire(); }},
      {"fire twice", [](WakeTimer& w) { w.Fire(), w.Fire(); }},
      {"fire, then arm an hour on", [](WakeTimer& w) { w.Fire(), w.Arm(Clock::now() + 1h); }},
      {"a deadline passes, then arm an hour on",
       [](WakeTimer& w) {
         w.Arm(Clock::now());
         std::this_thread::sleep_for(50ms);
         w.Arm(Clock::now() + 1h);
       }},
      {"a deadline passes, then fire",
       [](WakeTimer& w) {
         w.Arm(Clock::now());
         std::this_thread::sleep_for(50ms);
         w.Fire();
       }},
  };
  for (const Case& c : cases) {
    c.before(*t);
    {
      Waiter w(*t);
      EXPECT_TRUE(w.woke(kGenerous)) << c.name;
    }
    t->Arm(Clock::now() + 1h);
    Waiter w(*t);
    EXPECT_FALSE(w.woke(100ms)) << c.name << ": a second Wait woke for the same firing";
  }
}

}  // namespace
}  // namespace tarvosel::base
