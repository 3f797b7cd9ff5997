/*
 * Tests the tray start-up guards against fakes: a fake clock whose WaitForSleepers and Advance let
 * a test step a sleeping thread forward, and a fakeWorld that records relaunches, lock releases,
 * the exit code and log lines. Watchdog tests run trayApp::watchdog on a thread of their own
 * through a watchdogRig. The gate test drives the pending, relaunching and ready hand-off
 * directly, and the probe test counts tries under waitForNotificationArea.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/trayrelay/runner/fakes_test.h"

namespace tarvosel::trayrelay {
namespace {

using test::fakeWorld;

// The watchdog over a trayApp of its own, with the fake clock.
struct watchdogRig {
  // env becomes the retry variable's value as the fake reports it, and Logf is routed into the
  // fake log until the destructor unhooks it.
  explicit watchdogRig(std::optional<std::string> env = std::nullopt) {
    w.retryEnv = std::move(env);
    base::SetLogSink(w.log);
    app = std::make_shared<trayApp>(test::validOptions(), relay::Config{},
                                    std::make_unique<test::memStore>(), "ostrevan.log", w.Deps());
    hold = std::make_shared<instanceHold>(std::make_unique<test::fakeLock>(w.lockReleases));
  }
  ~watchdogRig() { base::SetLogSink(nullptr); }
  // Runs the watchdog until it returns, moving the clock past its wait.
  void runPastTheWait() {
    std::thread t([&] { app->watchdog(hold); });
    // Waiting for one sleeper puts the watchdog inside SleepFor first, so the advance cannot come
    // before its wait starts.
    w.clock.WaitForSleepers(1);
    w.clock.Advance(watchdogWait);
    t.join();
  }
  fakeWorld w;
  std::shared_ptr<trayApp> app;
  std::shared_ptr<instanceHold> hold;
};

// closeReady at 14 s ends the watchdog's sleep early; the extra 10 s then show nothing fires late.
TEST(Watchdog, ReadyAt14SecondsIsSilent) {
  watchdogRig r;
  std::thread t([&] { r.app->watchdog(r.hold); });
  r.w.clock.WaitForSleepers(1);
  r.w.clock.Advance(std::chrono::seconds(14));
  ASSERT_TRUE(r.app->gate.MarkReady());
  r.app->closeReady();
  t.join();
  r.w.clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(r.w.relaunches, 0);
  EXPECT_EQ(r.w.lockReleases, 0);
  EXPECT_TRUE(r.w.log->Lines().empty());
}

TEST(Watchdog, RelaunchesWithTheCounterOneHigherAndTheSameArguments) {
  struct Case {
    std::optional<std::string> env;
    int attempt;
  };
  // Unset, empty, non-numeric and negative values all read as attempt 0, and the new copy gets one
  // more, e.g. "4" relaunches with TARVOSEL_TRAY_RETRY=5.
  const Case cases[] = {{std::nullopt, 0}, {"", 0}, {"abc", 0}, {"-3", 0}, {"3", 3}, {"4", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    watchdogRig r(c.env);
    r.runPastTheWait();
    auto& w = r.w;
    EXPECT_TRUE(w.log->Has(base::Sprintf("tray init timed out (attempt %d); relaunching", c.attempt)));
    ASSERT_EQ(w.relaunches, 1);
    EXPECT_EQ(w.relaunchArgs, (std::vector<std::string>{"C:\\Program Files\\tarvosel\\tarvosel.exe",
                                                        "--health-probe", "two words"}));
    EXPECT_EQ(w.relaunchEnv, base::Sprintf("TARVOSEL_TRAY_RETRY=%d", c.attempt + 1));
    EXPECT_EQ(w.releasesAtRelaunch, 0) << "the new copy starts while this one holds the lock";
    EXPECT_EQ(w.lockReleases, 1);
    EXPECT_EQ(w.exitCode.load(), 0);
    // A second Close after the watchdog's own must not release the lock again.
    r.hold->Close();
    EXPECT_EQ(w.lockReleases, 1) << "given up exactly once";
  }
}

TEST(Watchdog, GivesUpFromFiveOn) {
  // "4" above still relaunches while "5" and "7" give up, so the limit lies between them; the gate
  // stays pending, so a late MarkReady succeeds.
  for (std::string env : {"5", "7"}) {
    watchdogRig r(env);
    r.runPastTheWait();
    auto& w = r.w;
    EXPECT_EQ(w.log->Lines(), std::vector<std::string>{base::Sprintf(
                                  "tray init failed after %s relaunches; giving up", env)});
    EXPECT_EQ(w.relaunches, 0);
    EXPECT_EQ(w.lockReleases, 0);
    EXPECT_EQ(w.exitCode.load(), -1);
    EXPECT_TRUE(r.app->gate.MarkReady()) << "a tray that comes up late still works";
  }
}

TEST(Watchdog, FailedRelaunchKeepsTheLockAndLetsTheTrayComeUp) {
  watchdogRig r;
  // A failed relaunch goes through AbandonRelaunch: the gate returns to pending and the lock stays
  // held with no exit.
  r.w.relaunchResult = base::Fail(base::Error::New("CreateProcessW: access denied"));
  r.runPastTheWait();
  EXPECT_TRUE(r.w.log->Has("relaunch: CreateProcessW: access denied"));
  EXPECT_EQ(r.w.lockReleases, 0);
  EXPECT_EQ(r.w.exitCode.load(), -1);
  EXPECT_TRUE(r.app->gate.MarkReady());
}

TEST(ReadinessGate, DecidedOnce) {
  readinessGate g;
  ASSERT_TRUE(g.BeginRelaunch());
  std::atomic<int> ready = -1;
  // If AbandonRelaunch runs before the thread waits, MarkReady sees pending at once; either order
  // yields true, stored as 1.
  std::thread t([&] { ready = g.MarkReady(); });
  // MarkReady waits while the relaunch is under way; abandoning lets it in.
  g.AbandonRelaunch();
  t.join();
  EXPECT_EQ(ready, 1);
  EXPECT_FALSE(g.BeginRelaunch()) << "the tray is up: no relaunch";
}

// A probe whose test icon is refused a set number of times.
class countingProbe final : public notifyProbe {
 public:
  explicit countingProbe(int refusals, bool setupOK = true) : refusals_(refusals), setupOK_(setupOK) {}
  bool Setup() override { return setupOK_; }
  // tries counts up before the comparison, so with 3 refusals the fourth call is accepted; it is
  // atomic because the test thread polls it.
  bool TryAdd() override { return ++tries > refusals_; }
  void Teardown() override { ++teardowns; }
  std::atomic<int> tries = 0;
  int teardowns = 0;

 private:
  int refusals_;
  bool setupOK_;
};

TEST(NotificationProbe, TriesUntilAcceptedAtMost120Times) {
  struct Case {
    int refusals;
    bool setupOK;
    int tries, teardowns;
    std::chrono::milliseconds slept;
  };
  // A sleep follows every refused try: 3 refusals give 4 tries and 1500 ms; 1000 refusals stop at
  // 120 tries after 120 sleeps, 60000 ms; a failed Setup gives no try and no Teardown.
  const Case cases[] = {
      {0, true, 1, 1, std::chrono::milliseconds(0)},
      {3, true, 4, 1, std::chrono::milliseconds(1500)},
      {1000, true, 120, 1, std::chrono::milliseconds(60000)},
      {0, false, 0, 0, std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusals);
    base::FakeClock clock;
    countingProbe probe(c.refusals, c.setupOK);
    auto start = clock.Steady();
    std::thread t([&] { waitForNotificationArea(probe, clock); });
    // Each refused try sleeps 500 ms on the fake clock.
    for (int i = 1; i <= c.slept / probeInterval; ++i) {
      while (probe.tries < i) std::this_thread::yield();
      clock.WaitForSleepers(1);
      clock.Advance(probeInterval);
    }
    t.join();
    EXPECT_EQ(probe.tries, c.tries);
    EXPECT_EQ(probe.teardowns, c.teardowns);
    EXPECT_EQ(clock.Steady() - start, c.slept);
  }
}

}  // namespace
}  // namespace tarvosel::trayrelay
