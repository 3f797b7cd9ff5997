#include "internal/overlay/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/thread.h"
#include "tests/support/log_capture.h"

namespace tarvosel::overlay {

// Reaches the controller's steps that the public surface cannot show alone.
struct ControllerTestPeer {
  static base::Status runChild(Controller& c, const base::Context& ctx) { return c.runChild(ctx); }
  static void stopChildAfterEnd(Controller& c, ChildProcess& child, base::Status result) {
    auto slot = std::make_shared<Controller::ChildSlot>();
    slot->result = std::move(result);
    c.stopChild(0, child, slot);
  }
};

namespace {

using namespace std::chrono_literals;

constexpr auto kRealLimit = 10s;  // how long a test waits for the run task in real time

// Everything the fakes see, under one lock, with waits on a condition.
struct World {
  std::mutex mu;
  std::condition_variable cv;

  template <typename Pred>
  void waitUntil(Pred pred) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kRealLimit, pred)) << "the run task never got there";
  }
  void changed() { cv.notify_all(); }
};

// Records every sleep the controller asks for, so a test can wait for the
// one it expects (which also tells where the run task is) and move the time
// on by exactly that much.
class RecordingClock final : public base::Clock {
 public:
  base::WallTime Now() const override { return fake.Now(); }
  base::SteadyTime Steady() const override { return fake.Steady(); }
  bool SleepUntil(const base::Context& ctx, base::SteadyTime t) const override {
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(t - fake.Steady());
    }
    cv_.notify_all();
    return fake.SleepUntil(ctx, t);
  }
  std::vector<base::Duration> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  // Waits until the run task asks, after the sleeps already awaited, to
  // sleep for d.
  void awaitSleep(base::Duration d) {
    std::unique_lock lk(mu_);
    const bool seen = cv_.wait_for(lk, kRealLimit, [&] {
      for (std::size_t i = consumed_; i < sleeps_.size(); ++i) {
        if (sleeps_[i] == d) {
          consumed_ = i + 1;
          return true;
        }
      }
      return false;
    });
    ASSERT_TRUE(seen) << "no sleep of " << d.count() << "ns was asked for";
  }
  void advanceThrough(base::Duration d) {
    awaitSleep(d);
    fake.Advance(d);
  }

  base::FakeClock fake;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<base::Duration> sleeps_;
  std::size_t consumed_ = 0;
};

constexpr base::Duration kIdle = std::chrono::hours(24);  // the loop's wait with nothing due

// The controller's exit waiter may still be leaving Wait when a test ends,
// so the child keeps its own lock and condition rather than the world's.
class FakeChild final : public ChildProcess {
 public:
  FakeChild(World& w, std::uint32_t pid) : w_(w), pid_(pid) {}
  std::uint32_t Pid() const override { return pid_; }
  base::Status Wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return result_.has_value(); });
    return *result_;
  }
  void Terminate(std::uint32_t code) override {
    {
      std::lock_guard lk(w_.mu);
      terminated_with = code;
    }
    Exit(base::Fail(ExitStatusError(code)));
  }
  void Exit(base::Status result) {
    {
      std::lock_guard lk(mu_);
      if (!result_) result_ = std::move(result);
    }
    cv_.notify_all();
    w_.changed();
  }
  std::optional<std::uint32_t> terminatedWith() {
    std::lock_guard lk(w_.mu);
    return terminated_with;
  }
  bool closeOnRequest = true;  // ends with code 0 on WM_CLOSE
  std::optional<std::uint32_t> terminated_with;  // guarded by World::mu

 private:
  World& w_;
  const std::uint32_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> result_;
};

class FakeLauncher final : public ProcessLauncher {
 public:
  explicit FakeLauncher(World& w) : w_(w) {}
  base::Result<std::shared_ptr<ChildProcess>> StartHidden(
      const std::string& path, const std::vector<std::string>& args) override {
    std::lock_guard lk(w_.mu);
    ++attempts;
    last_path = path;
    last_args = args;
    w_.changed();
    if (fail_starts) return base::Fail(base::Error::New("The system cannot find the file specified."));
    auto child = std::make_shared<FakeChild>(w_, 1000 + static_cast<std::uint32_t>(children.size()));
    children.push_back(child);
    return std::shared_ptr<ChildProcess>(child);
  }
  std::shared_ptr<FakeChild> child(std::size_t i) {
    std::lock_guard lk(w_.mu);
    return children.at(i);
  }

  int attempts = 0;
  bool fail_starts = false;
  std::string last_path;
  std::vector<std::string> last_args;
  std::vector<std::shared_ptr<FakeChild>> children;

 private:
  World& w_;
};

// A control window per child pid once the test says it exists; the window
// handle is the pid plus 0x10000.
class FakeWindows final : public ControlWindows {
 public:
  FakeWindows(World& w, FakeLauncher& l) : w_(w), launcher_(l) {}
  WindowHandle Find(std::uint32_t pid) override {
    std::lock_guard lk(w_.mu);
    ++finds;
    w_.changed();
    return windows_up ? pid + 0x10000 : 0;
  }
  base::Result<bool> SendCopyData(WindowHandle window, std::uint64_t data_id, base::ByteSpan data,
                                  std::chrono::milliseconds timeout) override {
    std::unique_lock lk(w_.mu);
    EXPECT_EQ(data_id, ProtocolMagic);
    EXPECT_EQ(timeout, 250ms);
    frames.emplace_back(data.begin(), data.end());
    sent_to.push_back(window);
    sending = true;
    w_.changed();
    w_.cv.wait(lk, [&] { return !hold_sends; });
    sending = false;
    if (send_error) return base::Fail(*send_error);
    return answer;
  }
  void PostClose(WindowHandle window) override {
    std::shared_ptr<FakeChild> child;
    {
      std::lock_guard lk(w_.mu);
      closes.push_back(window);
      child = launcher_.children.at(window - 0x10000 - 1000);
    }
    if (child->closeOnRequest) child->Exit({});
    w_.changed();
  }

  bool windows_up = true;
  bool answer = true;
  std::optional<base::Error> send_error;  // the send itself fails, as for a window that is gone
  bool hold_sends = false;
  bool sending = false;
  int finds = 0;
  std::vector<base::Bytes> frames;
  std::vector<WindowHandle> sent_to;
  std::vector<WindowHandle> closes;

 private:
  World& w_;
  FakeLauncher& launcher_;
};

std::uint64_t sequenceOf(const base::Bytes& frame) {
  return frame::LoadU64(frame.data() + frame::kSequenceOffset);
}

Scene sceneWithBar(float right) {
  return Scene{TargetPrimary, {FillRect{{0, 0, right, 30}, {1, 2, 3, 4}, FlagNormalizedX}}};
}

class ControllerTest : public testing::Test {
 protected:
  ControllerTest() {
    ControllerEnv env;
    env.clock = &clock_;
    env.launcher = &launcher_;
    env.windows = &windows_;
    env.own_pid = 4242;
    controller_ = std::make_unique<Controller>("C:\\tarvosel\\tarvosel-overlay.exe", env);
  }
  ~ControllerTest() override {
    stop();
    log_.Restore();
  }

  // Starts the run task and waits until it is idle, so that the first
  // switch-on is its wake signal rather than one it finds on the way.
  void start() {
    run_ = std::thread([this] { controller_->Run(ctx_); });
    clock_.awaitSleep(kIdle);
  }
  // Starts the loop and switches on; returns once the first renderer is
  // connected and the loop waits for what comes next.
  void connectFirstRenderer() {
    start();
    controller_->SetEnabled(true);
    waitForLine("HUD overlay: connected to renderer pid 1000");
    clock_.awaitSleep(kIdle);
  }
  // Holds the fake window's answers back, or lets them go.
  void holdSends(bool hold) {
    {
      std::lock_guard lk(world_.mu);
      windows_.hold_sends = hold;
    }
    world_.changed();
  }
  void stop() {
    cancel_();
    if (run_.joinable()) run_.join();
  }
  bool logged(const std::string& line) { return log_->Has(line); }
  bool loggedPrefix(const std::string& prefix) { return log_->Has(prefix, test::LogMatch::Prefix); }
  void waitForLine(const std::string& line) {
    ASSERT_TRUE(log_->WaitFor(line, test::LogMatch::Whole, 0, kRealLimit))
        << "the run task never got there";
  }
  std::vector<std::string> lines() { return log_->Lines(); }
  void waitForFrames(std::size_t n) {
    world_.waitUntil([&] { return windows_.frames.size() >= n; });
  }
  std::size_t frameCount() {
    std::lock_guard lk(world_.mu);
    return windows_.frames.size();
  }

  World world_;
  RecordingClock clock_;
  FakeLauncher launcher_{world_};
  FakeWindows windows_{world_, launcher_};
  // Every line also wakes the world's waiters, as every change of the fakes does.
  test::ScopedLogCapture log_{
      std::make_shared<test::LogCapture>([this](std::string_view) { world_.changed(); })};
  std::unique_ptr<Controller> controller_;
  std::pair<base::Context, std::function<void()>> ctx_cancel_ =
      base::Context::WithCancel(base::Context::Background());
  base::Context& ctx_ = ctx_cancel_.first;
  std::function<void()>& cancel_ = ctx_cancel_.second;
  std::thread run_;
};

TEST_F(ControllerTest, StartsTheRendererHiddenWithItsParentPidAndSendsTheNewestScene) {
  controller_->Submit(sceneWithBar(0.5f));
  start();
  controller_->SetEnabled(true);
  waitForLine("HUD overlay: connected to renderer pid 1000");
  EXPECT_EQ(launcher_.last_path, "C:\\tarvosel\\tarvosel-overlay.exe");
  EXPECT_EQ(launcher_.last_args, (std::vector<std::string>{"--parent-pid", "4242"}));
  EXPECT_TRUE(logged("HUD overlay: started renderer pid 1000"));
  // The first scene goes out at connect; the queued signal sends the newest
  // once more.
  waitForFrames(2);
  std::lock_guard lk(world_.mu);
  EXPECT_EQ(windows_.frames[0], *Encode(sceneWithBar(0.5f), 1));
  EXPECT_EQ(windows_.frames[1], *Encode(sceneWithBar(0.5f), 2));
  EXPECT_EQ(windows_.sent_to[0], 1000u + 0x10000);
}

TEST_F(ControllerTest, BackoffDoublesToFiveSecondsAndIsCutShortByAWake) {
  launcher_.fail_starts = true;
  start();
  controller_->SetEnabled(true);
  const std::vector<base::Duration> want = {100ms, 200ms, 400ms, 800ms, 1600ms,
                                            3200ms, 5000ms, 5000ms};
  for (std::size_t i = 0; i < want.size(); ++i) {
    world_.waitUntil([&] { return launcher_.attempts == static_cast<int>(i) + 1; });
    clock_.advanceThrough(want[i]);
  }
  world_.waitUntil([&] { return launcher_.attempts == 9; });
  EXPECT_TRUE(logged(
      "HUD overlay: renderer stopped unexpectedly: start C:\\tarvosel\\tarvosel-overlay.exe: "
      "The system cannot find the file specified."));
  // A wake during the wait starts the next attempt at once.
  clock_.awaitSleep(5000ms);
  controller_->SetEnabled(false);
  controller_->SetEnabled(true);
  world_.waitUntil([&] { return launcher_.attempts == 10; });
}

TEST_F(ControllerTest, BackoffStartsOverAfterARunOfThirtySeconds) {
  launcher_.fail_starts = true;
  start();
  controller_->SetEnabled(true);
  clock_.advanceThrough(100ms);
  clock_.advanceThrough(200ms);
  clock_.awaitSleep(400ms);
  {
    std::lock_guard lk(world_.mu);
    launcher_.fail_starts = false;
  }
  clock_.fake.Advance(400ms);
  waitForLine("HUD overlay: connected to renderer pid 1000");
  clock_.awaitSleep(kIdle);
  clock_.fake.Advance(30s);
  launcher_.child(0)->Exit(base::Fail(ExitStatusError(3)));
  waitForLine("HUD overlay: renderer stopped unexpectedly: exit status 3");
  clock_.awaitSleep(100ms);  // not 800 ms
}

TEST_F(ControllerTest, DisablingDuringStartupStopsTheChildWithoutAWindow) {
  windows_.windows_up = false;
  start();
  controller_->SetEnabled(true);
  clock_.awaitSleep(50ms);  // searching
  controller_->SetEnabled(false);
  // No window known: no close request; after 2 s the child is terminated.
  clock_.advanceThrough(2s);
  waitForLine("HUD overlay: renderer did not close in 2s; terminating owned pid 1000");
  world_.waitUntil([&] { return launcher_.children[0]->terminated_with.has_value(); });
  EXPECT_EQ(*launcher_.child(0)->terminatedWith(), 1u);
  EXPECT_TRUE(windows_.closes.empty());
  clock_.awaitSleep(kIdle);  // back to idle
  EXPECT_FALSE(loggedPrefix("HUD overlay: renderer stopped unexpectedly"));
}

TEST_F(ControllerTest, DisablingDuringStartupReportsIt) {
  windows_.windows_up = false;
  controller_->SetEnabled(true);
  std::thread disable([&] {
    clock_.advanceThrough(50ms);  // a tick searches again
    clock_.awaitSleep(50ms);
    controller_->SetEnabled(false);
    clock_.advanceThrough(2s);
  });
  base::Status s = ControllerTestPeer::runChild(*controller_, ctx_);
  disable.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "renderer disabled during startup");
}

TEST_F(ControllerTest, WindowSearchGivesUpAfterFiveSeconds) {
  windows_.windows_up = false;
  controller_->SetEnabled(true);
  std::thread time([&] {
    for (int i = 0; i < 100; ++i) clock_.advanceThrough(50ms);
    clock_.advanceThrough(2s);  // the stop's wait
  });
  base::Status s = ControllerTestPeer::runChild(*controller_, ctx_);
  time.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "timed out locating renderer control window");
  // At once, again for the switch-on's wake, then at 50 ms .. 4950 ms.
  EXPECT_EQ(windows_.finds, 101);
}

TEST_F(ControllerTest, StoppingAChildThatHasEndedCostsNoWait) {
  FakeChild child(world_, 77);
  ControllerTestPeer::stopChildAfterEnd(*controller_, child, base::Fail(ExitStatusError(1)));
  EXPECT_TRUE(logged("HUD overlay: renderer stopped"));
  EXPECT_FALSE(child.terminatedWith());
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(ControllerTest, SwitchingOffWhileConnectedClosesTheRenderer) {
  start();
  controller_->SetEnabled(true);
  waitForLine("HUD overlay: connected to renderer pid 1000");
  controller_->SetEnabled(false);
  waitForLine("HUD overlay: renderer stopped");
  {
    std::lock_guard lk(world_.mu);
    EXPECT_EQ(windows_.closes, (std::vector<WindowHandle>{1000 + 0x10000}));
  }
  // Switching on again starts a new child at once.
  controller_->SetEnabled(true);
  waitForLine("HUD overlay: connected to renderer pid 1001");
  EXPECT_FALSE(loggedPrefix("HUD overlay: renderer stopped unexpectedly"));
  EXPECT_FALSE(launcher_.child(0)->terminatedWith());
}

TEST_F(ControllerTest, OffAndOnBeforeTheLoopLooksKeepsTheChild) {
  connectFirstRenderer();
  // Both changes land while the loop is held up in a send.
  holdSends(true);
  controller_->Submit(sceneWithBar(0.1f));
  world_.waitUntil([&] { return windows_.sending; });
  controller_->SetEnabled(false);
  controller_->SetEnabled(true);
  holdSends(false);
  clock_.awaitSleep(kIdle);
  EXPECT_EQ(launcher_.attempts, 1);
  EXPECT_TRUE(windows_.closes.empty());
}

TEST_F(ControllerTest, ScenesSubmittedDuringASendCollapseToTheNewest) {
  connectFirstRenderer();
  holdSends(true);
  controller_->Submit(sceneWithBar(0.1f));
  world_.waitUntil([&] { return windows_.sending; });
  controller_->Submit(sceneWithBar(0.2f));
  controller_->Submit(sceneWithBar(0.3f));
  controller_->Submit(sceneWithBar(0.4f));
  holdSends(false);
  waitForFrames(2);
  clock_.awaitSleep(kIdle);  // the loop is idle again
  std::lock_guard lk(world_.mu);
  ASSERT_EQ(windows_.frames.size(), 2u);
  EXPECT_EQ(windows_.frames[0], *Encode(sceneWithBar(0.1f), 1));
  EXPECT_EQ(windows_.frames[1], *Encode(sceneWithBar(0.4f), 2));
}

TEST_F(ControllerTest, ARejectedSceneRestartsTheRenderer) {
  windows_.answer = false;
  controller_->Submit(sceneWithBar(0.5f));
  start();
  controller_->SetEnabled(true);
  waitForLine(
      "HUD overlay: renderer stopped unexpectedly: send initial scene: renderer rejected scene");
  EXPECT_TRUE(logged("HUD overlay: renderer stopped"));
  EXPECT_EQ(windows_.closes.size(), 1u);
  clock_.advanceThrough(100ms);
  waitForLine("HUD overlay: started renderer pid 1001");
}

// A later send fails when the window went away under us (the renderer ended
// and its window with it, or it is hung): that renderer is closed through
// the window it had, and a new one starts after the backoff with the scene
// that could not be delivered.
TEST_F(ControllerTest, ALaterSendThatFailsStopsTheRendererAndRestartsIt) {
  connectFirstRenderer();
  {
    std::lock_guard lk(world_.mu);
    windows_.send_error = base::Error::New("Invalid window handle.");
  }
  controller_->Submit(sceneWithBar(0.3f));
  waitForLine("HUD overlay: renderer stopped unexpectedly: send scene: Invalid window handle.");
  EXPECT_TRUE(logged("HUD overlay: renderer stopped"));
  EXPECT_FALSE(launcher_.child(0)->terminatedWith());
  {
    std::lock_guard lk(world_.mu);
    EXPECT_EQ(windows_.closes, (std::vector<WindowHandle>{1000 + 0x10000}));
    windows_.send_error.reset();
  }
  clock_.advanceThrough(100ms);
  waitForLine("HUD overlay: connected to renderer pid 1001");
  waitForFrames(2);
  std::lock_guard lk(world_.mu);
  EXPECT_EQ(windows_.sent_to[1], 1001u + 0x10000);
  EXPECT_EQ(windows_.frames[1], *Encode(sceneWithBar(0.3f), 2));
}

TEST_F(ControllerTest, ASceneThatCannotBeEncodedUsesUpItsNumberAndKeepsTheChild) {
  connectFirstRenderer();
  controller_->Submit(Scene{3, {}});
  waitForLine("HUD overlay: reject scene: invalid monitor target");
  controller_->Submit(sceneWithBar(0.7f));
  waitForFrames(1);
  std::lock_guard lk(world_.mu);
  EXPECT_EQ(sequenceOf(windows_.frames[0]), 2u);
  EXPECT_TRUE(windows_.closes.empty());
  EXPECT_EQ(launcher_.attempts, 1);
}

// A renderer that ends before its window appears has nothing left to stop:
// no close request, no wait, no termination, not even the stop's line.
struct ExitBeforeWindowCase {
  const char* name;
  base::Status exit;
  std::string reported;
};

void PrintTo(const ExitBeforeWindowCase& c, std::ostream* os) { *os << c.name; }

class ExitBeforeTheWindow : public ControllerTest,
                            public testing::WithParamInterface<ExitBeforeWindowCase> {};

TEST_P(ExitBeforeTheWindow, IsReportedAndRestarted) {
  windows_.windows_up = false;
  start();
  controller_->SetEnabled(true);
  world_.waitUntil([&] { return windows_.finds >= 1; });
  launcher_.child(0)->Exit(GetParam().exit);
  waitForLine("HUD overlay: renderer stopped unexpectedly: " + GetParam().reported);
  EXPECT_FALSE(launcher_.child(0)->terminatedWith());
  EXPECT_FALSE(loggedPrefix("HUD overlay: renderer did not close"));
  EXPECT_FALSE(logged("HUD overlay: renderer stopped"));
  {
    std::lock_guard lk(world_.mu);
    windows_.windows_up = true;
  }
  clock_.advanceThrough(100ms);
  waitForLine("HUD overlay: connected to renderer pid 1001");
}

INSTANTIATE_TEST_SUITE_P(
    Exits, ExitBeforeTheWindow,
    testing::Values(
        ExitBeforeWindowCase{"WithAnExitError", base::Fail(ExitStatusError(2)),
                             "renderer exited before creating its control window: exit status 2"},
        ExitBeforeWindowCase{
            "WithCodeZero", {}, "renderer exited before creating its control window"}),
    [](const testing::TestParamInfo<ExitBeforeWindowCase>& p) { return p.param.name; });

// A system out of threads refuses the exit waiter: that renderer is ended
// and the next start, after the backoff, goes ahead; the program goes on.
TEST_F(ControllerTest, ARendererThatCannotBeWatchedIsEndedAndRetried) {
  base::RefuseThreadStartsForTest(1);
  start();
  controller_->SetEnabled(true);
  const std::string stopped =
      "HUD overlay: renderer stopped unexpectedly: watch renderer: start thread: ";
  ASSERT_TRUE(log_->WaitFor(stopped, test::LogMatch::Prefix, 0, kRealLimit))
      << "the run task never got there";
  ASSERT_TRUE(launcher_.child(0)->terminatedWith());
  EXPECT_EQ(*launcher_.child(0)->terminatedWith(), 1u);
  clock_.advanceThrough(100ms);
  waitForLine("HUD overlay: connected to renderer pid 1001");
}

TEST_F(ControllerTest, ExitAfterTheWindowGivesTheExitErrorAlone) {
  start();
  controller_->SetEnabled(true);
  waitForLine("HUD overlay: connected to renderer pid 1000");
  launcher_.child(0)->Exit(base::Fail(ExitStatusError(0xC0000005)));
  waitForLine("HUD overlay: renderer stopped unexpectedly: exit status 0xc0000005");
  clock_.advanceThrough(100ms);
  waitForLine("HUD overlay: connected to renderer pid 1001");
  launcher_.child(1)->Exit({});
  waitForLine("HUD overlay: renderer stopped unexpectedly: renderer exited");
}

TEST_F(ControllerTest, CancellingWhileConnectedClosesThenTerminates) {
  connectFirstRenderer();
  launcher_.child(0)->closeOnRequest = false;
  cancel_();
  clock_.advanceThrough(2s);
  waitForLine("HUD overlay: renderer did not close in 2s; terminating owned pid 1000");
  run_.join();
  EXPECT_EQ(*launcher_.child(0)->terminatedWith(), 1u);
  EXPECT_FALSE(loggedPrefix("HUD overlay: renderer stopped unexpectedly"));
}

TEST(ExitStatus, Text) {
  EXPECT_EQ(ExitStatusError(2).Message(), "exit status 2");
  EXPECT_EQ(ExitStatusError(65535).Message(), "exit status 65535");
  EXPECT_EQ(ExitStatusError(65536).Message(), "exit status 0x10000");
  EXPECT_EQ(ExitStatusError(0xC0000005).Message(), "exit status 0xc0000005");
}

TEST(SendFrame, EmptyAndRejected) {
  World w;
  FakeLauncher l(w);
  FakeWindows windows(w, l);
  auto empty = sendFrame(windows, 1, {}, 250ms);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty frame");
  windows.answer = false;
  const base::Bytes frame(24, 0);
  auto rejected = sendFrame(windows, 1, frame, 250ms);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().Message(), "renderer rejected scene");
}

}  // namespace
}  // namespace tarvosel::overlay
