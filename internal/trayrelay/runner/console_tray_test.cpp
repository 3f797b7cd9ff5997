// The Linux console tray driven the way a script drives it: lines in, one
// line out per change.
#include <gtest/gtest.h>
#include <unistd.h>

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
      char chunk[256];
      for (ssize_t n; (n = ::read(out_[0], chunk, sizeof chunk)) > 0;) {
        buf.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
          std::lock_guard lk(mu_);
          lines_.push_back(buf.substr(0, nl));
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
  void Send(const std::string& line) {
    std::string s = line + "\n";
    ASSERT_EQ(::write(in_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // The script goes away: the tray's input ends.
  void CloseInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  bool Saw(const std::string& line) {
    return sig.WaitFor([&] {
      std::lock_guard lk(mu_);
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  test::changeSignal sig;

 private:
  int in_[2];
  int out_[2];
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ConsoleTray, ScriptStartsSeesStatusTogglesAndQuits) {
  test::fakeWorld w;
  consoleScript script;
  test::fakeSwitch hud;
  Options o = test::validOptions();
  o.FeatureToggles = {hud.Toggle("hud-overlay-enabled", "Target HP overlay")};
  auto d = w.Deps();
  d.tray = [&] { return script.Tray(); };
  std::thread run([&] { EXPECT_EQ(runWith(std::move(o), d), 0); });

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
  run.join();
  EXPECT_TRUE(w.log->Has("tray exiting"));
  base::SetLogSink(nullptr);
}

TEST(ConsoleTray, EndOfInputEndsTheProgramAsQuitDoes) {
  test::fakeWorld w;
  consoleScript script;
  std::atomic<bool> cancelled{false};
  w.relay = [&](const base::Context& ctx) {
    ctx.Wait();
    cancelled = true;
    return base::Status(base::Fail(*ctx.Err()));
  };
  auto d = w.Deps();
  d.tray = [&] { return script.Tray(); };
  std::atomic<bool> ended{false};
  std::thread run([&] {
    EXPECT_EQ(runWith(test::validOptions(), d), 0);
    ended = true;
    w.sig.Notify();
  });
  ASSERT_TRUE(w.sig.WaitFor([&] { return w.loopWaiting.load(); }));

  script.CloseInput();
  ASSERT_TRUE(script.Saw("exit"));
  ASSERT_TRUE(w.sig.WaitFor([&] { return ended.load(); })) << "Run never returned";
  run.join();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(w.log->Has("tray exiting"));
  base::SetLogSink(nullptr);
}

}  // namespace
}  // namespace tarvosel::trayrelay
