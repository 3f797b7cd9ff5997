// The Linux console tray driven the way a script drives it: lines in, one
// line out per change.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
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
  // Waits until the tray has read everything sent, so that what is sent next
  // reaches it in reads of its own.
  bool Drained() {
    for (int i = 0; i < 10000; ++i) {
      int pending = 0;
      if (::ioctl(in_[0], FIONREAD, &pending) != 0) return false;
      if (pending == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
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
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::size_t Printed() {
    std::lock_guard lk(mu_);
    return lines_.size();
  }
  std::vector<std::string> PrintedSince(std::size_t from) {
    std::lock_guard lk(mu_);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
  }
  test::changeSignal sig;

 private:
  int in_[2];
  int out_[2];
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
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
  // Starts the program with the slow switch and clicks it: its change holds
  // the event loop until slow.Release().
  void startBusy() {
    Options o = test::validOptions();
    o.FeatureToggles = {slow.Toggle()};
    start(std::move(o));
    slow.Arm();
    script.Send("slow-switch");
    ASSERT_TRUE(slow.Holding());
  }
  // Sends a line that no item has and waits for its answer: the tray has
  // then read and served every line before it.
  bool servedAll() {
    std::string line = base::Sprintf("no-such-item-%d", ++syncs_);
    script.Send(line);
    return script.Saw(base::Sprintf("unknown %q", line));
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
  int syncs_ = 0;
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

TEST_F(ConsoleTray, InputLinesOver4096BytesAreIgnoredWhole) {
  const std::string ignored = "ignored an input line over 4096 bytes";
  const std::string x4096(4096, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // each reaches the tray in reads of its own
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a key behind 4608 bytes", {std::string(4608, 'x') + "quit\n"}, {ignored}},
      {"one byte more", {std::string(4609, 'x') + "quit\n"}, {ignored}},
      {"4096 bytes are still a line", {x4096 + "\n"}, {"unknown \"" + x4096 + "\""}},
      {"over the limit only in its last piece", {x4096, "quit\n"}, {ignored}},
      {"in pieces under the limit each",
       {std::string(3000, 'x'), std::string(3000, 'x'), "quit\n"},
       {ignored}},
      {"whole, with a line behind it",
       {std::string(5000, 'x') + "\nno-such-key\n"},
       {ignored, "unknown \"no-such-key\""}},
      {"two in a row", {x4096 + "y\n" + x4096 + "quit\n"}, {ignored, ignored}},
      {"a mebibyte", {std::string(1 << 20, 'x'), "quit\n"}, {ignored}},
  };
  start();
  // The menu is written by the time start() returns but may not have been
  // read yet; an answer behind it makes sure it is not counted in a case.
  ASSERT_TRUE(servedAll());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t from = script.Printed();
    for (const auto& piece : c.pieces) {
      script.SendRaw(piece);
      ASSERT_TRUE(script.Drained());
    }
    ASSERT_TRUE(servedAll());
    auto printed = script.PrintedSince(from);
    printed.pop_back();  // servedAll's answer
    EXPECT_EQ(printed, c.want);
  }
  EXPECT_EQ(script.Count("exit"), 0) << "a key at the end of an ignored line was taken";
  script.Send("quit");
  ASSERT_TRUE(script.Saw("exit"));
  ASSERT_TRUE(ended());
}

TEST_F(ConsoleTray, BusyLoopDropsClicksAloudButNeverLosesQuit) {
  ASSERT_NO_FATAL_FAILURE(startBusy());
  script.Send("view-log");     // dropped
  script.Send("slow-switch");  // held for the loop
  script.Send("slow-switch");  // dropped: one is held already
  script.Send("quit");         // kept until the loop takes it
  ASSERT_TRUE(servedAll());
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
  ASSERT_NO_FATAL_FAILURE(startBusy());
  script.Send("quit");
  ASSERT_TRUE(servedAll());

  script.CloseInput();
  ASSERT_TRUE(script.Saw("exit")) << "the tray's end waited for the busy loop";
  slow.Release();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(w.log->Has("tray exiting"));
}

}  // namespace
}  // namespace tarvosel::trayrelay
