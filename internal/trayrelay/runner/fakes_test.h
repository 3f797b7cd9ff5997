// Fakes of every seam of the tray runner, for driving runWith, the menu and
// the watchdog without a GUI, with a FakeClock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/trayrelay/runner/app.h"
#include "tests/support/log_capture.h"

namespace tarvosel::trayrelay::test {

// Waits (real time, bounded) until pred holds, woken by notify.
class changeSignal {
 public:
  // Returns false if limit passes with pred still false. Pred is checked under mu_, so it must
  // read state changed through Update or followed by Notify.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(); });
  }
  // Takes the mutex before notifying, so a change made before Notify is either seen by a waiter's
  // next check or wakes it; no wake-up is lost between check and block.
  void Notify() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  // Changes what a waiter's predicate reads under the same lock, so that the
  // predicate never races the change.
  template <typename Fn>
  void Update(Fn fn) {
    std::lock_guard lk(mu_);
    fn();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A menu item or checkbox that keeps title, checked and disabled state under its own mutex and
// wakes the shared signal on each change, so tests can wait for the runner's updates.
class fakeItem final : public trayMenuItem {
 public:
  fakeItem(changeSignal& sig, std::string k, std::string title, std::string tip, bool box,
           bool checked)
      : key(std::move(k)), tooltip(std::move(tip)), checkbox(box), sig_(sig),
        title_(std::move(title)), checked_(checked) {}
  void Disable() override { set([&] { disabled_ = true; }); }
  void SetTitle(std::string_view t) override { set([&] { title_ = t; }); }
  bool Checked() const override {
    std::lock_guard lk(mu_);
    return checked_;
  }
  void Check() override { set([&] { checked_ = true; }); }
  void Uncheck() override { set([&] { checked_ = false; }); }
  void OnClick(std::function<bool()> fn) override {
    std::lock_guard lk(mu_);
    click_ = std::move(fn);
  }
  // False when the program dropped the click.
  bool Click() {
    // The handler is copied out and called without the item's lock held, so the loop thread can
    // read or change this item meanwhile. An item with no handler counts as taken.
    std::function<bool()> fn;
    {
      std::lock_guard lk(mu_);
      fn = click_;
    }
    return !fn || fn();
  }
  std::string Title() const {
    std::lock_guard lk(mu_);
    return title_;
  }
  bool Disabled() const {
    std::lock_guard lk(mu_);
    return disabled_;
  }
  const std::string key;
  const std::string tooltip;
  const bool checkbox;

 private:
  // Notifies only after releasing the item's lock, so a woken waiter whose predicate reads this
  // item can take that lock.
  template <typename F>
  void set(F f) {
    {
      std::lock_guard lk(mu_);
      f();
    }
    sig_.Notify();
  }
  changeSignal& sig_;
  mutable std::mutex mu_;
  std::string title_;
  bool checked_;
  bool disabled_ = false;
  std::function<bool()> click_;
};

// A tray whose state the test reads; the icon exists at once unless
// iconFails.
class fakeTray final : public trayFacility {
 public:
  explicit fakeTray(changeSignal& sig, bool iconFails = false) : sig_(sig), iconFails_(iconFails) {}
  // Blocks like a real tray loop: records onExit, runs onReady on its own thread (never, when
  // iconFails), then waits for Quit or Close and joins that thread, so onReady's work has finished
  // before Run returns.
  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    {
      std::lock_guard lk(mu_);
      onExit_ = std::move(onExit);
      running_ = true;
    }
    sig_.Notify();
    std::thread ready;
    if (!iconFails_) ready = std::thread(std::move(onReady));
    {
      std::unique_lock lk(mu_);
      quitCv_.wait(lk, [&] { return quit_ || closed_; });
    }
    if (ready.joinable()) ready.join();
  }
  void SetIcon(base::ByteSpan ico) override {
    std::lock_guard lk(mu_);
    // Only the size is kept, and no notify follows, so tests cannot wait on the icon.
    iconBytes = ico.size();
  }
  void SetTooltip(std::string_view t) override {
    {
      std::lock_guard lk(mu_);
      tooltip_ = t;
    }
    sig_.Notify();
  }
  std::shared_ptr<trayMenuItem> AddItem(std::string_view key, std::string_view title,
                                        std::string_view tooltip) override {
    return add(std::make_shared<fakeItem>(sig_, std::string(key), std::string(title),
                                          std::string(tooltip), false, false));
  }
  std::shared_ptr<trayMenuItem> AddCheckbox(std::string_view key, std::string_view title,
                                            std::string_view tooltip, bool checked) override {
    return add(std::make_shared<fakeItem>(sig_, std::string(key), std::string(title),
                                          std::string(tooltip), true, checked));
  }
  void AddSeparator() override { add(nullptr); }
  void Quit() override {
    std::function<void()> onExit;
    {
      std::lock_guard lk(mu_);
      // Exchange clears onExit_ under the lock, so across Quit and Close it runs at most once; it
      // is called outside the lock because it reaches the runner's inbox.
      onExit = std::exchange(onExit_, nullptr);
    }
    if (onExit) onExit();
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    quitCv_.notify_all();
    sig_.Notify();
  }

  // The window destroyed from outside (WM_CLOSE, the session's end): the
  // exit callback runs without a "Quit" and the tray loop returns.
  void Close() {
    std::function<void()> onExit;
    {
      std::lock_guard lk(mu_);
      onExit = std::exchange(onExit_, nullptr);
    }
    if (onExit) onExit();
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    quitCv_.notify_all();
    sig_.Notify();
  }

  std::string Tooltip() const {
    std::lock_guard lk(mu_);
    return tooltip_;
  }
  bool Quitted() const {
    std::lock_guard lk(mu_);
    return quit_;
  }
  // The menu top to bottom; nullptr for the separator.
  std::vector<std::shared_ptr<fakeItem>> Menu() const {
    std::lock_guard lk(mu_);
    return menu_;
  }
  // Skips separators and returns the first item with this key, or nullptr while none has been
  // added.
  std::shared_ptr<fakeItem> Item(std::string_view key) const {
    std::lock_guard lk(mu_);
    for (auto& i : menu_) {
      if (i && i->key == key) return i;
    }
    return nullptr;
  }
  // Zero until SetIcon is called.
  std::size_t iconBytes = 0;

 private:
  // Hands the runner the same shared item that Menu returns, so runner and test see one state;
  // separators push nullptr.
  std::shared_ptr<trayMenuItem> add(std::shared_ptr<fakeItem> item) {
    {
      std::lock_guard lk(mu_);
      menu_.push_back(item);
    }
    sig_.Notify();
    return item;
  }
  changeSignal& sig_;
  const bool iconFails_;
  mutable std::mutex mu_;
  std::condition_variable quitCv_;
  bool running_ = false;
  bool quit_ = false;
  bool closed_ = false;
  std::string tooltip_;
  std::vector<std::shared_ptr<fakeItem>> menu_;
  std::function<void()> onExit_;
};

// What runWith is given: it releases the tray when Run returns, while the
// test may still be reading it, so the fake itself stays with the test's
// world and this forwards to it.
class trayHandle final : public trayFacility {
 public:
  explicit trayHandle(std::shared_ptr<fakeTray> t) : t_(std::move(t)) {}
  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    t_->Run(std::move(onReady), std::move(onExit));
  }
  void SetIcon(base::ByteSpan ico) override { t_->SetIcon(ico); }
  void SetTooltip(std::string_view text) override { t_->SetTooltip(text); }
  std::shared_ptr<trayMenuItem> AddItem(std::string_view key, std::string_view title,
                                        std::string_view tooltip) override {
    return t_->AddItem(key, title, tooltip);
  }
  std::shared_ptr<trayMenuItem> AddCheckbox(std::string_view key, std::string_view title,
                                            std::string_view tooltip, bool checked) override {
    return t_->AddCheckbox(key, title, tooltip, checked);
  }
  void AddSeparator() override { t_->AddSeparator(); }
  void Quit() override { t_->Quit(); }

 private:
  std::shared_ptr<fakeTray> t_;
};

// The registry in memory; writes fail while failWrites is set.
class memStore final : public RegistryBoolStore {
 public:
  base::Result<std::int64_t> DWORDValue(std::string_view name) override {
    std::lock_guard lk(mu_);
    auto it = values.find(std::string(name));
    // A name never written fails with ErrRegistryValueNotFound, so a fresh store reads as empty.
    if (it == values.end()) return base::Fail(ErrRegistryValueNotFound);
    return it->second;
  }
  base::Status SetDWORDValue(std::string_view name, std::int64_t value) override {
    std::lock_guard lk(mu_);
    // While failWrites is set, values is left unchanged.
    if (failWrites) return base::Fail(base::Error::New("Access is denied."));
    values[std::string(name)] = value;
    return {};
  }
  std::map<std::string, std::int64_t> values;
  bool failWrites = false;

 private:
  std::mutex mu_;
};

// Counts releases in a counter the world owns, so the count outlives the lock object and can be
// compared with releasesAtRelaunch.
class fakeLock final : public instanceLock {
 public:
  explicit fakeLock(std::atomic<int>& releases) : releases_(releases) {}
  void Release() override { ++releases_; }

 private:
  std::atomic<int>& releases_;
};

// Fills every option with fixed test values. StatusTitle appends the snapshot's Active count to
// the status line, so for a line L and Active 3 it gives "L — 3 active".
inline Options validOptions() {
  Options o;
  o.DisplayName = "ostrevan";
  o.MutexName = "Global\\tarvosel-tray";
  o.TrayRetryEnv = "TARVOSEL_TRAY_RETRY";
  o.AutostartTaskName = "tarvosel tray";
  o.ProbeClassName = "tarvoselProbe";
  o.IconICO = base::Bytes{0, 0, 1, 0};
  o.LogFilename = "ostrevan.log";
  o.DiscoveryURL = "https://discovery.invalid/tarvosel.json";
  o.DiscoverySigningPublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  o.StartingTooltip = "ostrevan: starting";
  o.ErrorTitle = "ERROR \u2014 see log";
  o.ErrorTooltip = "ostrevan: error, see log";
  o.StatusLine = [](const relay::Config& c) { return "windivert via " + c.RelayAddr; };
  o.StatusTitle = [](const std::string& line, const tunnel::StatsSnapshot& s) {
    return base::Sprintf("%s \u2014 %d active", line, s.Active);
  };
  o.Tooltip = [](const relay::Config&, const tunnel::StatsSnapshot& s) {
    return base::Sprintf("ostrevan: %d active", s.Active);
  };
  return o;
}

// One switch whose component state the test reads.
struct fakeSwitch {
  std::atomic<bool> on{false};
  std::atomic<int> changes{0};
  // CurrentValue reads on, and OnChange writes it and bumps changes, so a test sees how many
  // clicks were applied. Tooltip comes from the label: "Foo" gives "tip of Foo". The lambdas
  // capture this, so the switch must outlive the toggle.
  BoolFeatureToggle Toggle(std::string name, std::string label, bool def = false) {
    BoolFeatureToggle t;
    t.RegistryName = std::move(name);
    t.Label = std::move(label);
    t.Tooltip = "tip of " + t.Label;
    t.Default = def;
    t.CurrentValue = [this] { return on.load(); };
    t.OnChange = [this](bool v) {
      on = v;
      ++changes;
    };
    return t;
  }
};

// The private key resolveKey returns in the fake world.
inline constexpr const char* kTestPrivateKey = "2FsRUiswawF3H7H5J0Xw5ycT0rncHGt3O9KqPgWbUSq=";

// Every seam faked; the tray, the store and the relay are the test's.
struct fakeWorld {
  // Woken by every fake and every log line; each wait on the world goes through it.
  changeSignal sig;
  base::FakeClock clock;
  // The log in memory; each line wakes whoever waits on the world.
  std::shared_ptr<tarvosel::test::LogCapture> log =
      std::make_shared<tarvosel::test::LogCapture>([this](std::string_view) { sig.Notify(); });
  std::atomic<int> lockReleases{0};
  // Stays -1 until the fake exit has been called.
  std::atomic<int> exitCode{-1};
  std::vector<std::string> calls;  // start-up steps in order
  std::mutex mu;
  // Title and text of the last message box, guarded by mu.
  std::optional<std::pair<std::string, std::string>> box;
  std::string logPathOpened;
  std::optional<std::string> retryEnv;
  std::vector<std::string> relaunchArgs;
  std::string relaunchEnv;
  int relaunches = 0;
  // Lock releases counted when relaunch ran, -1 if it never did; shows whether the instance lock
  // was freed before the copy started.
  int releasesAtRelaunch = -1;
  // What the fake relaunch reports; the default Status is success.
  base::Status relaunchResult;
  std::atomic<int> copied{0};
  std::string copiedText;     // the last text put on the clipboard
  std::string logFileOpened;  // the last path "View log" opened
  std::atomic<bool> autostartOn{false};
  // The default relay blocks until the runner cancels its context, then fails with the context's
  // error.
  std::function<base::Status(const base::Context&)> relay = [](const base::Context& ctx) {
    ctx.Wait();
    return base::Status(base::Fail(*ctx.Err()));
  };
  memStore* store = nullptr;  // owned by the runner once handed over
  // Published under sig's lock in the tray seam, so a predicate reading it never sees it half set.
  fakeTray* tray = nullptr;
  std::shared_ptr<fakeTray> trayOwner;  // outlives the runner's handle
  // Read when the runner asks for its tray, so it must be set before then.
  bool iconFails = false;

  std::atomic<bool> loopWaiting{false};
  // Events the loop has taken from the inbox; with loopWaiting it tells Click when its click has
  // been served.
  std::atomic<int> taken{0};

  // Clicks an item while the event loop waits, and waits until the loop has
  // served the click and waits again (a plain item's click is dropped while
  // the loop is busy).
  bool Click(std::string_view key) {
    // First waits for the tray, the item and a waiting loop, because an action offered while the
    // loop is busy is dropped.
    if (!sig.WaitFor([&] { return tray && tray->Item(key) && loopWaiting.load(); })) return false;
    int before = taken.load();
    if (!tray->Item(key)->Click()) return false;
    // Quit ends the loop, so it never waits again; the tray's Quit marks success instead.
    if (key == "quit") return sig.WaitFor([&] { return tray->Quitted(); });
    // Taken rising past before shows the loop took an event, and waiting again shows it finished
    // serving it. Example: before is 2; the loop takes the click (taken 3, not waiting), serves
    // it, then waits again.
    return sig.WaitFor([&] { return taken.load() > before && loopWaiting.load(); });
  }

  // Records a start-up step under mu, in the order the runner makes the calls.
  void call(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }

  // Each lambda captures this, so the world must outlive everything the runner runs with these
  // seams.
  runDeps Deps() {
    runDeps d;
    d.clock = &clock;
    d.acquireLock = [this](const std::string&) -> base::Result<std::unique_ptr<instanceLock>> {
      call("lock");
      return std::unique_ptr<instanceLock>(std::make_unique<fakeLock>(lockReleases));
    };
    d.messageBox = [this](const std::string& title, const std::string& text) {
      std::lock_guard lk(mu);
      box = {title, text};
    };
    // Records the code and returns, unlike the real exit.
    d.exit = [this](int code) { exitCode = code; };
    d.executablePath = [this]() -> base::Result<std::string> {
      call("exe");
      return std::string("C:\\Program Files\\tarvosel\\tarvosel.exe");
    };
    // Returns the in-memory capture, so each line the runner logs wakes sig.
    d.openLog = [this](const std::string& path) -> base::Result<std::shared_ptr<base::LogSink>> {
      call("log");
      logPathOpened = path;
      return std::shared_ptr<base::LogSink>(log);
    };
    d.loadDiscovery = [this](const base::Context&, const std::string&,
                             const std::string&) -> base::Result<DiscoveryConfig> {
      call("discovery");
      return DiscoveryConfig{"relay.example:7000", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                             7777};
    };
    d.resolveKey = [this]() -> base::Result<ResolvedKey> {
      call("key");
      return ResolvedKey{kTestPrivateKey, false};
    };
    d.registry = [this]() -> base::Result<std::unique_ptr<RegistryBoolStore>> {
      call("registry");
      auto s = std::make_unique<memStore>();
      // Keeps a raw pointer before ownership moves to the runner, so the test can set failWrites
      // or read values.
      store = s.get();
      return std::unique_ptr<RegistryBoolStore>(std::move(s));
    };
    d.probe = [this](const std::string&) -> std::unique_ptr<notifyProbe> {
      call("probe");
      return nullptr;
    };
    d.tray = [this]() -> std::unique_ptr<trayFacility> {
      // The fake is shared by the world and the handle. The runner frees only the handle, so the
      // test can keep reading the tray after Run returns.
      auto t = std::make_shared<fakeTray>(sig, iconFails);
      sig.Update([&] {
        trayOwner = t;
        tray = t.get();
      });
      return std::make_unique<trayHandle>(t);
    };
    d.runRelay = [this](const base::Context& ctx, const relay::Config&, tunnel::Stats&) {
      return relay(ctx);
    };
    d.autostartEnabled = [this](const std::string&) { return autostartOn.load(); };
    d.setAutostart = [this](const std::string&, bool on) -> base::Status {
      autostartOn = on;
      return {};
    };
    d.openLogFile = [this](const std::string& path) -> base::Status {
      std::lock_guard lk(mu);
      logFileOpened = path;
      return {};
    };
    d.copyText = [this](std::string_view text) -> base::Status {
      {
        std::lock_guard lk(mu);
        copiedText = text;
      }
      ++copied;
      sig.Notify();
      return {};
    };
    // Fixed arguments, one containing a space, which the fake relaunch records.
    d.args = [] { return std::vector<std::string>{"--health-probe", "two words"}; };
    // Answers every variable name with retryEnv.
    d.getenv = [this](const std::string&) { return retryEnv; };
    // Records the call with the executable first, the environment as name=value and the releases
    // so far, then returns relaunchResult. Example: exe X with args {a} gives relaunchArgs {X, a}.
    d.relaunch = [this](const std::string& exe, const std::vector<std::string>& args,
                        const std::string& name, const std::string& value) -> base::Status {
      std::lock_guard lk(mu);
      ++relaunches;
      releasesAtRelaunch = lockReleases.load();
      relaunchArgs = args;
      relaunchArgs.insert(relaunchArgs.begin(), exe);
      relaunchEnv = name + "=" + value;
      return relaunchResult;
    };
    // The inbox calls this with its mutex held, so it must not call back into the inbox. It counts
    // an event as taken when waiting turns false, then wakes sig.
    d.loopWaiting = [this](bool waiting) {
      if (!waiting) ++taken;
      loopWaiting = waiting;
      sig.Notify();
    };
    return d;
  }
};

}  // namespace tarvosel::trayrelay::test
