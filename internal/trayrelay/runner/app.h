// The tray application's state, shared by the start-up sequence, the menu's
// event loop and the watchdog, and the operations on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/relay/config.h"
#include "internal/trayrelay/platform/process.h"
#include "internal/trayrelay/platform/tray.h"
#include "internal/trayrelay/runner/deps.h"
#include "internal/trayrelay/runner/events.h"
#include "internal/trayrelay/runner/options.h"
#include "internal/trayrelay/services/registry.h"
#include "internal/tunnel/stats.h"

namespace tarvosel::trayrelay {

// Ours: the pauses of the tray runner.
inline constexpr std::chrono::seconds statusRefreshInterval{2};
inline constexpr std::chrono::seconds statsLogInterval{30};
inline constexpr std::chrono::seconds quitRelayWait{3};
inline constexpr std::chrono::seconds watchdogWait{15};
inline constexpr int maxTrayRetries = 5;
inline constexpr int probeTries = 120;
inline constexpr std::chrono::milliseconds probeInterval{500};
// A relaunched copy waits this long for its predecessor's lock.
inline constexpr std::chrono::seconds relaunchLockWait{5};
inline constexpr std::chrono::milliseconds relaunchLockRetry{250};

// The single-instance lock, given up exactly once by whichever of Run and the
// watchdog comes first.
class instanceHold {
 public:
  explicit instanceHold(std::unique_ptr<instanceLock> lock) : lock_(std::move(lock)) {}
  void Close() {
    if (!closed_.exchange(true) && lock_) lock_->Release();
  }
  bool Closed() const { return closed_.load(); }

 private:
  std::unique_ptr<instanceLock> lock_;
  std::atomic<bool> closed_{false};
};

// Whether the tray came up in time or this copy is being replaced, decided
// once: a copy about to be replaced never starts the relay.
class readinessGate {
 public:
  // The tray is up. Waits while a relaunch is under way; false when this
  // copy is being replaced (the process is about to end).
  bool MarkReady();
  // The watchdog's turn: false when the tray is already up.
  bool BeginRelaunch();
  // The relaunch failed: the tray may still come up in this copy.
  void AbandonRelaunch();

 private:
  enum class state { pending, ready, relaunching };
  std::mutex mu_;
  std::condition_variable cv_;
  state state_ = state::pending;
};

// One toggle's menu entry.
struct featureToggleItem {
  BoolFeatureToggle* toggle = nullptr;  // inside trayApp::opts
  std::shared_ptr<trayMenuItem> item;
};

struct trayApp : std::enable_shared_from_this<trayApp> {
  trayApp(Options o, relay::Config c, std::unique_ptr<RegistryBoolStore> s, std::string log,
          runDeps d);
  ~trayApp();

  Options opts;
  relay::Config cfg;
  std::unique_ptr<RegistryBoolStore> store;
  base::Context ctx = base::Context::Background();  // the relay's
  std::function<void()> cancel;
  tunnel::Stats stats;
  std::string logPath;
  std::shared_ptr<trayMenuItem> status;
  // Done once the tray icon exists.
  base::Context ready = base::Context::Background();
  std::function<void()> closeReady;

  runDeps deps;
  trayFacility* tray = nullptr;  // set by Run for the tray loop's life
  readinessGate gate;

  // Called by the tray facility.
  void onReady();
  void onExit();
  // The watchdog's body; started by Run after the probe.
  void watchdog(const std::shared_ptr<instanceHold>& lock);
  // Ends the event loop (as "Quit" does, when the tray ended without it) and
  // joins the tasks once the tray loop has ended. A relay that did not end
  // within the quit wait is left running on its own thread, which keeps the
  // app alive; the process is ending.
  void finish();

 private:
  void relaySupervisor();
  void tickerLoop(const base::Context& done);
  void trayEventLoop(std::string statusLine);
  void setTooltip(const std::string& text);
  void serveAction(menuAction a);
  void quit(bool relayRunning);
  void trayGone();

  eventInbox inbox_;
  std::vector<featureToggleItem> toggleItems_;
  std::shared_ptr<trayMenuItem> autostartItem_;
  std::vector<std::shared_ptr<trayMenuItem>> items_;
  base::Context relayEnded_ = base::Context::Background();
  std::function<void()> markRelayEnded_;
  base::Context loopDone_ = base::Context::Background();
  std::function<void()> stopLoop_;
  // Done when the tray is up or has ended: the watchdog's wait.
  base::Context watchdogDone_ = base::Context::Background();
  std::function<void()> stopWatchdog_;
  std::thread supervisor_;
  std::thread stats_;
  std::thread loop_;
};

// Reads the switch's new state (the opposite of its mark) into the store;
// only when that worked, sets the mark and then calls OnChange.
void applyFeatureToggleClick(RegistryBoolStore& store, BoolFeatureToggle& toggle,
                             trayMenuItem& item);

// The stored state of every toggle, in order, applied through OnChange;
// the first read failure is returned and the toggles after it are left.
base::Status applyStartupFeatureToggles(RegistryBoolStore& store,
                                        std::vector<BoolFeatureToggle>& toggles);

// Tries the probe until the notification area takes a test icon, at most
// probeTries times probeInterval apart.
void waitForNotificationArea(notifyProbe& probe, const base::Clock& clock);

// The relaunch counter: a signed decimal; unset, not a number or negative
// counts as 0.
int relaunchAttempt(const std::optional<std::string>& value);

// Run with its seams given; the process exit code when deps.exit returns.
int runWith(Options opts, const runDeps& deps);

}  // namespace tarvosel::trayrelay
