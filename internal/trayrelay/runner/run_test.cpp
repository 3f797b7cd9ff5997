#include <gtest/gtest.h>

#include <thread>

#include "internal/trayrelay/runner/fakes_test.h"

namespace tarvosel::trayrelay {
namespace {

using test::fakeWorld;
using test::validOptions;

TEST(Options, ValidationMessagesInOrder) {
  struct Case {
    std::function<void(Options&)> spoil;
    std::string want;
  };
  const Case cases[] = {
      {[](Options& o) { o.DisplayName.clear(); }, "display name is required"},
      {[](Options& o) { o.MutexName.clear(); }, "mutex name is required"},
      {[](Options& o) { o.TrayRetryEnv.clear(); }, "tray retry env var is required"},
      {[](Options& o) { o.AutostartTaskName.clear(); }, "autostart task name is required"},
      {[](Options& o) { o.ProbeClassName.clear(); }, "probe class name is required"},
      {[](Options& o) { o.IconICO.clear(); }, "tray icon is required"},
      {[](Options& o) { o.LogFilename.clear(); }, "log filename is required"},
      {[](Options& o) { o.DiscoveryURL.clear(); }, "discovery URL is required"},
      {[](Options& o) { o.DiscoverySigningPublicKey.clear(); },
       "discovery signing public key is required"},
      {[](Options& o) { o.StatusLine = nullptr; }, "status line function is required"},
      {[](Options& o) { o.StatusTitle = nullptr; }, "status title function is required"},
      {[](Options& o) { o.Tooltip = nullptr; }, "tooltip function is required"},
      {[](Options& o) { o.StartingTooltip.clear(); }, "starting tooltip is required"},
      {[](Options& o) { o.ErrorTitle.clear(); }, "error title is required"},
      {[](Options& o) { o.ErrorTooltip.clear(); }, "error tooltip is required"},
      {[](Options& o) { o.FeatureToggles[0].CurrentValue = nullptr; },
       "feature toggle 0: current value function is required"},
      {[](Options& o) { o.FeatureToggles[1].RegistryName.clear(); },
       "feature toggle 1: registry name is required"},
      {[](Options& o) { o.FeatureToggles[1].Label.clear(); },
       "feature toggle 1: label is required"},
      {[](Options& o) { o.FeatureToggles[1].OnChange = nullptr; },
       "feature toggle 1: change callback is required"},
  };
  test::fakeSwitch a, b;
  // Case i spoiled together with every later one still gives message i.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Options o = validOptions();
    o.FeatureToggles = {a.Toggle("a", "A"), b.Toggle("b", "B")};
    ASSERT_TRUE(o.Validate());
    for (std::size_t j = i; j < std::size(cases); ++j) cases[j].spoil(o);
    auto st = o.Validate();
    ASSERT_FALSE(st) << cases[i].want;
    EXPECT_EQ(st.error().Message(), cases[i].want);
  }
  Options empty = validOptions();
  EXPECT_TRUE(empty.Validate()) << "no toggles and no ConfigureRelay are fine";
}

TEST(Options, ToggleFailureWrapsItsPosition) {
  test::fakeSwitch a, b;
  Options o = validOptions();
  o.FeatureToggles = {a.Toggle("a", "A"), b.Toggle("b", "")};
  auto st = o.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "feature toggle 1: label is required");
  ASSERT_TRUE(st.error().Unwrap());
  EXPECT_EQ(st.error().Unwrap()->Message(), "label is required");
}

class RunStartup : public ::testing::Test {
 protected:
  void TearDown() override { base::SetLogSink(nullptr); }
  // Runs a start-up that is expected to fail; the box and the exit code.
  void expectFatal(Options o, const std::string& text, const std::string& title = "ostrevan") {
    EXPECT_EQ(runWith(std::move(o), w.Deps()), 1);
    EXPECT_EQ(w.exitCode.load(), 1);
    ASSERT_TRUE(w.box);
    EXPECT_EQ(w.box->first, title);
    EXPECT_EQ(w.box->second, text);
  }
  fakeWorld w;
};

TEST_F(RunStartup, InvalidOptionsTitledWithFallback) {
  Options o = validOptions();
  o.DisplayName.clear();
  expectFatal(o, "invalid tray options: display name is required", "tarvosel");
  EXPECT_TRUE(w.calls.empty()) << "nothing is taken or opened";
}

TEST_F(RunStartup, SecondCopyIsRefusedBeforeTheLogOpens) {
  auto d = w.Deps();
  d.acquireLock = [](const std::string&) -> base::Result<std::unique_ptr<instanceLock>> {
    return base::Fail(base::Error::New("Cannot create a file when that file already exists."));
  };
  EXPECT_EQ(runWith(validOptions(), d), 1);
  ASSERT_TRUE(w.box);
  EXPECT_EQ(w.box->second, "ostrevan is already running (check the tray).");
  EXPECT_TRUE(w.calls.empty());
  EXPECT_TRUE(w.log->Lines().empty());
}

TEST_F(RunStartup, EachStepsFailureInTheBoxAndNeverInTheLog) {
  struct Case {
    std::function<void(runDeps&, Options&)> spoil;
    std::string text;
  };
  auto failing = [](std::string msg) { return base::Error::New(std::move(msg)); };
  const Case cases[] = {
      {[&](runDeps& d, Options&) {
         d.executablePath = [&]() -> base::Result<std::string> {
           return base::Fail(failing("GetModuleFileNameW: failed"));
         };
       },
       "locate executable: GetModuleFileNameW: failed"},
      {[&](runDeps& d, Options&) {
         d.openLog = [&](const std::string&) -> base::Result<std::shared_ptr<base::LogSink>> {
           return base::Fail(failing("mkdir logs: denied"));
         };
       },
       "open log: mkdir logs: denied"},
      {[&](runDeps& d, Options&) {
         d.loadDiscovery = [&](const base::Context&, const std::string&,
                               const std::string&) -> base::Result<DiscoveryConfig> {
           return base::Fail(failing("fetch: refused"));
         };
       },
       "load discovery config: fetch: refused"},
      {[&](runDeps& d, Options&) {
         d.resolveKey = [&]() -> base::Result<ResolvedKey> {
           return base::Fail(failing("CredReadW: denied"));
         };
       },
       "resolve client key: CredReadW: denied"},
      {[&](runDeps& d, Options&) {
         d.loadDiscovery = [](const base::Context&, const std::string&,
                              const std::string&) -> base::Result<DiscoveryConfig> {
           return DiscoveryConfig{"", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 1};
         };
       },
       "tarvosel discovery config: relay, private-key, and server-pubkey are required"},
      {[&](runDeps& d, Options&) {
         d.registry = [&]() -> base::Result<std::unique_ptr<RegistryBoolStore>> {
           return base::Fail(failing("RegOpenKeyExW: denied"));
         };
       },
       "load feature toggles: RegOpenKeyExW: denied"},
      {[&](runDeps&, Options& o) {
         o.ConfigureRelay = [&](relay::Config&) -> base::Status {
           return base::Fail(failing("no observer"));
         };
       },
       "configure relay: no observer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fakeWorld fw;
    auto d = fw.Deps();
    Options o = validOptions();
    c.spoil(d, o);
    // Where the process logger writes until the log is open (the standard
    // error stream in the program).
    tarvosel::test::ScopedLogCapture early;
    EXPECT_EQ(runWith(std::move(o), d), 1);
    ASSERT_TRUE(fw.box);
    EXPECT_EQ(fw.box->first, "ostrevan");
    EXPECT_EQ(fw.box->second, c.text);
    EXPECT_EQ(fw.exitCode.load(), 1);
    EXPECT_FALSE(fw.log->Has(c.text, tarvosel::test::LogMatch::Part)) << "the box alone";
    EXPECT_FALSE(early->Has(c.text, tarvosel::test::LogMatch::Part)) << "the box alone";
    EXPECT_EQ(fw.tray, nullptr) << "no tray after a failed start";
    base::SetLogSink(nullptr);
  }
}

TEST_F(RunStartup, StoredToggleOfTwoStopsAfterTheEarlierOnesApplied) {
  test::fakeSwitch a, b, c;
  Options o = validOptions();
  o.FeatureToggles = {a.Toggle("a", "A", true), b.Toggle("b", "B"), c.Toggle("c", "C")};
  auto d = w.Deps();
  auto real = d.registry;
  d.registry = [&]() -> base::Result<std::unique_ptr<RegistryBoolStore>> {
    auto s = real();
    w.store->values["b"] = 2;
    return s;
  };
  EXPECT_EQ(runWith(std::move(o), d), 1);
  ASSERT_TRUE(w.box);
  EXPECT_TRUE(w.box->second.starts_with("load feature toggles: ")) << w.box->second;
  EXPECT_TRUE(a.on) << "the default of the first toggle was applied";
  EXPECT_EQ(a.changes, 1);
  EXPECT_EQ(b.changes, 0);
  EXPECT_EQ(c.changes, 0);
}

TEST_F(RunStartup, StepsRunInOrderAndTheLogSitsBesideTheExecutable) {
  test::fakeSwitch a;
  Options o = validOptions();
  o.FeatureToggles = {a.Toggle("a", "A")};
  o.FeatureToggles[0].OnChange = [&](bool) { w.call("toggle"); };
  relay::Config seen;
  o.ConfigureRelay = [&](relay::Config& cfg) -> base::Status {
    w.call("configure");
    seen = cfg;
    return {};
  };
  w.relay = [&](const base::Context& ctx) {
    ctx.Wait();
    return base::Status{};
  };
  std::thread run([&] { EXPECT_EQ(runWith(std::move(o), w.Deps()), 0); });
  ASSERT_TRUE(w.sig.WaitFor([&] { return w.tray && w.tray->Item("quit"); }));
  EXPECT_EQ(w.calls, (std::vector<std::string>{"lock", "exe", "log", "discovery", "key", "registry",
                                               "toggle", "configure", "probe"}));
  EXPECT_EQ(w.logPathOpened, "C:\\Program Files\\tarvosel\\logs\\ostrevan.log");
  EXPECT_EQ(seen.RelayAddr, "relay.example:7000");
  EXPECT_EQ(seen.PrivateKey, test::kTestPrivateKey);
  EXPECT_EQ(seen.ProxyPort, 7777);
  ASSERT_TRUE(w.Click("quit"));
  run.join();
  EXPECT_TRUE(w.log->Has("tray exiting"));
  EXPECT_EQ(w.lockReleases, 1) << "the lock is given up once at the end";
  EXPECT_EQ(w.exitCode.load(), -1);
}

TEST_F(RunStartup, RelaunchedCopyWaitsForItsPredecessorsLock) {
  w.retryEnv = "1";
  std::atomic<int> tries = 0;
  auto d = w.Deps();
  d.acquireLock = [&](const std::string&) -> base::Result<std::unique_ptr<instanceLock>> {
    ++tries;
    w.sig.Notify();
    if (tries < 4) return base::Fail(base::Error::New("already exists"));
    return std::unique_ptr<instanceLock>(std::make_unique<test::fakeLock>(w.lockReleases));
  };
  std::thread run([&] { EXPECT_EQ(runWith(validOptions(), d), 0); });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(w.sig.WaitFor([&] { return tries == i; }));
    w.clock.WaitForSleepers(1);
    w.clock.Advance(relaunchLockRetry);
  }
  ASSERT_TRUE(w.sig.WaitFor([&] { return w.tray && w.tray->Item("quit"); }));
  EXPECT_EQ(tries, 4);
  ASSERT_TRUE(w.Click("quit"));
  run.join();
  EXPECT_FALSE(w.box);
}

TEST_F(RunStartup, RelaunchedCopyGivesUpOnTheLockAfterFiveSeconds) {
  w.retryEnv = "2";
  std::atomic<int> tries = 0;
  auto d = w.Deps();
  d.acquireLock = [&](const std::string&) -> base::Result<std::unique_ptr<instanceLock>> {
    ++tries;
    w.sig.Notify();
    return base::Fail(base::Error::New("already exists"));
  };
  std::thread run([&] { EXPECT_EQ(runWith(validOptions(), d), 1); });
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(w.sig.WaitFor([&] { return tries == i; }));
    w.clock.WaitForSleepers(1);
    w.clock.Advance(relaunchLockRetry);
  }
  run.join();
  EXPECT_EQ(tries, 21) << "one try, then one every 250 ms for 5 s";
  ASSERT_TRUE(w.box);
  EXPECT_EQ(w.box->second, "ostrevan is already running (check the tray).");
}

}  // namespace
}  // namespace tarvosel::trayrelay
