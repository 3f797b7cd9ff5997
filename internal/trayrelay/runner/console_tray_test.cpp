// The Linux console tray driven the way a script drives it: lines in, one
// line out per change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "internal/trayrelay/runner/fakes_test.h"

namespace tarvosel::trayrelay {
namespace {

class consoleScript {
 public:
  consoleScript() {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    reader_ = std::thread([this] {
      std::string buf;
      char chunk[4096];
      for (ssize_t n; (n = ::read(out_[0], chunk, sizeof chunk)) > 0;) {
        buf.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
          std::lock_guard lk(mu_);
          lines_.push_back(buf.substr(0, nl));
          ++seen_[lines_.back()];
        }
        sig.Notify();
      }
    });
  }
  ~consoleScript() {
    CloseInput();
    ::close(out_[1]);
    reader_.join();
    ::close(in_[0]);
    ::close(out_[0]);
  }
  std::unique_ptr<trayFacility> Tray() { return NewConsoleTray(in_[0], out_[1]); }
  void Send(const std::string& line) { SendRaw(line + "\n"); }
  // Writes bytes as they are, however many; the tray reads them meanwhile.
  void SendRaw(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(in_[1], bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  // The script goes away: the tray's input ends.
  void CloseInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  bool Saw(const std::string& line) {
    return sig.WaitFor([&] { return Count(line) > 0; });
  }
  int Count(const std::string& line) {
    std::lock_guard lk(mu_);
    auto it = seen_.find(line);
    return it == seen_.end() ? 0 : it->second;
  }
  test::changeSignal sig;

 private:
  int in_[2];
  int out_[2];
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::map<std::string, int> seen_;
};

// A switch whose change, once armed, holds the event loop until the test
// releases it (the fixture's end does too): the test decides when the loop is
// busy. The hold outlasts every wait of a test, so no wait passes only
// because the hold gave up.
struct holdingSwitch {
  test::changeSignal sig;
  bool armed = false;  // these three under sig's lock
  bool holding = false;
  bool released = false;
  BoolFeatureToggle Toggle() {
    BoolFeatureToggle t;
    t.RegistryName = "slow-switch";
    t.Label = "Slow switch";
    t.Tooltip = "holds the loop";
    t.CurrentValue = [] { return false; };
    t.OnChange = [this](bool) {
      bool hold = false;
      sig.Update([&] { hold = holding = armed; });
      if (hold) sig.WaitFor([&] { return released; }, std::chrono::seconds(60));
    };
    return t;
  }
  void Arm() {
    sig.Update([&] { armed = true; });
  }
  bool Holding() {
    return sig.WaitFor([&] { return holding; });
  }
  void Release() {
    sig.Update([&] { released = true; });
  }
};

// runWith over the console tray on a thread. The test's end releases a held
// loop and closes the input, which ends the program, so that a failed
// assertion never leaves it running.
class ConsoleTray : public ::testing::Test {
 protected:
  void start(Options o = test::validOptions()) {
    auto d = w.Deps();
    d.tray = [this] { return script.Tray(); };
    run_ = std::thread([this, d, o = std::move(o)]() mutable {
      code_ = runWith(std::move(o), d);
      w.sig.Update([&] { ended_ = true; });
    });
    ASSERT_TRUE(w.sig.WaitFor([&] { return w.loopWaiting.load(); }));
  }
  bool ended() {
    return w.sig.WaitFor([&] { return ended_; });
  }
  // Sends a click on the slow switch and waits until its change holds the
  // loop.
  bool makeBusy() {
    slow.Arm();
    script.Send("slow-switch");
    return slow.Holding();
  }
  void TearDown() override {
    slow.Release();
    script.CloseInput();
    if (run_.joinable()) run_.join();
    EXPECT_EQ(code_, 0);
    base::SetLogSink(nullptr);
  }
  test::fakeWorld w;
  consoleScript script;
  test::fakeSwitch hud;
  holdingSwitch slow;
  std::atomic<bool> cancelled{false};
  std::thread run_;
  int code_ = -1;
  bool ended_ = false;  // under w.sig's lock
};

TEST_F(ConsoleTray, ScriptStartsSeesStatusTogglesAndQuits) {
  Options o = test::validOptions();
  o.FeatureToggles = {hud.Toggle("hud-overlay-enabled", "Target HP overlay")};
  start(std::move(o));

  ASSERT_TRUE(script.Saw("ready"));
  ASSERT_TRUE(script.Saw("add status \"windivert via relay.example:7000\" \"\""));
  ASSERT_TRUE(script.Saw("disabled status"));
  ASSERT_TRUE(script.Saw("tooltip \"ostrevan: starting\""));
  ASSERT_TRUE(
      script.Saw("add hud-overlay-enabled \"Target HP overlay\" \"tip of Target HP overlay\" [ ]"));
  ASSERT_TRUE(script.Saw("add quit \"Quit\" \"stop relaying and exit\""));

  script.Send("hud-overlay-enabled");
  ASSERT_TRUE(script.Saw("checked hud-overlay-enabled"));
  ASSERT_TRUE(w.sig.WaitFor([&] { return hud.on.load(); }));
  script.Send("no-such-item");
  ASSERT_TRUE(script.Saw("unknown \"no-such-item\""));

  ASSERT_TRUE(w.sig.WaitFor([&] { return w.loopWaiting.load(); }));
  script.Send("quit");
  ASSERT_TRUE(script.Saw("exit"));
  ASSERT_TRUE(ended());
  EXPECT_TRUE(w.log->Has("tray exiting"));
}

TEST_F(ConsoleTray, EndOfInputEndsTheProgramAsQuitDoes) {
  w.relay = [&](const base::Context& ctx) {
    ctx.Wait();
    cancelled = true;
    return base::Status(base::Fail(*ctx.Err()));
  };
  start();

  script.CloseInput();
  ASSERT_TRUE(script.Saw("exit"));
  ASSERT_TRUE(ended()) << "Run never returned";
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(w.log->Has("tray exiting"));
}

TEST_F(ConsoleTray, BusyLoopDropsClicksAloudButNeverLosesQuit) {
  Options o = test::validOptions();
  o.FeatureToggles = {slow.Toggle()};
  start(std::move(o));
  ASSERT_TRUE(makeBusy());
  script.Send("view-log");     // dropped
  script.Send("slow-switch");  // held for the loop
  script.Send("slow-switch");  // dropped: one is held already
  script.Send("quit");         // kept until the loop takes it
  script.Send("no-such-item");
  ASSERT_TRUE(script.Saw("unknown \"no-such-item\""));
  slow.Release();

  ASSERT_TRUE(script.Saw("exit")) << "the quit sent while the loop was busy was lost";
  ASSERT_TRUE(ended());
  EXPECT_EQ(script.Count("dropped view-log (busy)"), 1);
  EXPECT_EQ(script.Count("dropped slow-switch (busy)"), 1);
  EXPECT_EQ(script.Count("dropped quit (busy)"), 0);
  EXPECT_EQ(script.Count("checked slow-switch"), 1);
  EXPECT_EQ(script.Count("unchecked slow-switch"), 1) << "the held click was served";
  EXPECT_TRUE(w.logFileOpened.empty());
}

TEST_F(ConsoleTray, QuitAfterAFloodOfClicksEndsTheProgram) {
  Options o = test::validOptions();
  o.FeatureToggles = {hud.Toggle("hud-overlay-enabled", "Target HP overlay")};
  start(std::move(o));
  std::string flood;
  for (int i = 0; i < 10000; ++i) flood += "hud-overlay-enabled\n";
  script.SendRaw(flood + "quit\n");
  ASSERT_TRUE(script.Saw("exit")) << "the quit behind the flood was lost";
  ASSERT_TRUE(ended());
}

TEST_F(ConsoleTray, EndOfInputEndsTheTrayWhileAQuitWaitsForTheLoop) {
  Options o = test::validOptions();
  o.FeatureToggles = {slow.Toggle()};
  start(std::move(o));
  ASSERT_TRUE(makeBusy());
  script.Send("quit");
  script.Send("no-such-item");
  ASSERT_TRUE(script.Saw("unknown \"no-such-item\""));

  script.CloseInput();
  ASSERT_TRUE(script.Saw("exit")) << "the tray's end waited for the busy loop";
  slow.Release();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(w.log->Has("tray exiting"));
}

}  // namespace
}  // namespace tarvosel::trayrelay
