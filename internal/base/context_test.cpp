/*
 * Tests for cancellation contexts, the fake clock and the bounded queue. Each test builds contexts
 * from Background, ends them by cancel, deadline or parent, and checks Done, Err and how many
 * times registered callbacks fire. Threads appear only where the behaviour under test is
 * concurrent: cancellers racing each other, a callback still running when Stop is called, and
 * sleepers woken by Advance or by cancel.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/queue.h"

namespace tarvosel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  std::atomic<int> fired = 0;
  auto reg = child.AfterDone([&] { ++fired; });
  EXPECT_FALSE(child.Done());
  // Cancelling the parent finishes the child through its parent link, and that runs the child's
  // callbacks on this thread before cancel returns, so fired is already 1 with no wait.
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
  EXPECT_EQ(fired, 1);
  // A second cancel, or cancelling an already finished child, returns early in finish, so the
  // count stays at 1.
  cancel();
  cancelChild();
  EXPECT_EQ(fired, 1);
}

// Several owners may cancel one context at the same moment (a stop request
// and a failing task, say): every call returns and the context ends once.
TEST(Context, CancelFromSeveralThreadsAtOnce) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  for (int round = 0; round < 300; ++round) {
    auto [ctx, cancel] = Context::WithCancel(parent);
    std::atomic<int> fired = 0;
    auto reg = ctx.AfterDone([&] { ++fired; });
    std::atomic<bool> go = false;
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 4; ++i) {
      // Each thread gets its own copy of cancel, and all of them spin on go so that their calls
      // overlap as closely as possible.
      cancellers.emplace_back([&, c = cancel] {
        while (!go.load()) std::this_thread::yield();
        c();
      });
    }
    go = true;
    for (auto& t : cancellers) t.join();
    ASSERT_TRUE(ctx.Done());
    EXPECT_EQ(fired, 1);
  }
  cancelParent();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  ctx.Wait();
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  // A child of a context that is already done finishes at once, because AfterDone runs the link
  // callback on the spot.
  auto [child, c2] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Done());
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool fired = false;
  { auto reg = ctx.AfterDone([&] { fired = true; }); }
  // The registration was destroyed at the end of its block, which removed the callback before
  // cancel ran.
  cancel();
  EXPECT_FALSE(fired);
}

TEST(Context, StopWaitsForARunningCallbackAndItsCaptures) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto held = std::make_shared<int>(1);
  std::atomic<bool> entered = false;
  auto reg = ctx.AfterDone([held, &entered] {
    entered = true;
    std::this_thread::sleep_for(50ms);
  });
  std::thread canceller([&cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  // Stop finds the callback already taken out of the map, so it waits until finish clears running.
  // That happens only after the moved-out function, and with it the copy of held, has been
  // released.
  reg.Stop();
  // The callback has returned and its copy of held is gone.
  EXPECT_EQ(held.use_count(), 1);
  canceller.join();
}

TEST(FakeClock, SleeperWakesOnAdvanceOrCancel) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> result = -1;
  std::jthread t([&] { result = clock.SleepFor(ctx, 5s) ? 1 : 0; });
  // With the sleep target at start+5s, Advance(4s) leaves it unmet and result stays -1. The
  // further 1s reaches the target, so SleepFor returns true.
  clock.WaitForSleepers(1);
  clock.Advance(4s);
  EXPECT_EQ(result, -1);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(result, 1);

  std::jthread t2([&] { result = clock.SleepFor(ctx, 5s) ? 1 : 0; });
  clock.WaitForSleepers(1);
  // cancel wakes the sleeper through the callback that SleepUntil registered, so SleepFor returns
  // false.
  cancel();
  t2.join();
  EXPECT_EQ(result, 0);
}

TEST(BoundedQueue, TryPushFailsWhenFullAndCloseDrains) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  // After Close, items that were already queued still come out in order, and Pop gives nullopt
  // once the queue is empty.
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueue, PopWakesOnCancel) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Pop blocks on the empty queue until cancel, and the jthread joins at scope end, so the test
  // waits for that nullopt.
  std::jthread t([&] { EXPECT_EQ(q.Pop(ctx), std::nullopt); });
  std::this_thread::sleep_for(10ms);
  cancel();
}

}  // namespace
}  // namespace tarvosel::base
