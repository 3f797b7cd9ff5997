// The two start-up guards for a tray icon that cannot be shown yet (a start
// at logon before the shell is up): the notification-area probe before the
// tray loop, and the watchdog that replaces this copy with a fresh one when
// the tray is not up 15 s later.
#include <charconv>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/trayrelay/runner/app.h"

namespace tarvosel::trayrelay {

bool readinessGate::MarkReady() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return state_ != state::relaunching; });
  if (state_ == state::pending) state_ = state::ready;
  return state_ == state::ready;
}

bool readinessGate::BeginRelaunch() {
  std::lock_guard lk(mu_);
  if (state_ != state::pending) return false;
  state_ = state::relaunching;
  return true;
}

void readinessGate::AbandonRelaunch() {
  {
    std::lock_guard lk(mu_);
    state_ = state::pending;
  }
  cv_.notify_all();
}

void waitForNotificationArea(notifyProbe& probe, const base::Clock& clock) {
  if (!probe.Setup()) return;
  for (int i = 0; i < probeTries; ++i) {
    if (probe.TryAdd()) break;
    clock.SleepFor(base::Context::Background(), probeInterval);
  }
  probe.Teardown();
}

int relaunchAttempt(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0;
  std::string_view s = *value;
  if (s.front() == '+') s.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return 0;
  return n > 1'000'000 ? 1'000'000 : static_cast<int>(n);
}

void trayApp::watchdog(const std::shared_ptr<instanceHold>& lock) {
  // Also cut short when the tray has ended before its icon came up: a copy
  // whose window was closed is not replaced.
  if (!deps.clock->SleepFor(watchdogDone_, watchdogWait)) return;  // the tray came up
  int attempt = relaunchAttempt(deps.getenv(opts.TrayRetryEnv));
  if (attempt >= maxTrayRetries) {
    if (!ready.Done()) base::Logf("tray init failed after %d relaunches; giving up", attempt);
    return;
  }
  if (!gate.BeginRelaunch()) return;  // the tray came up just now
  base::Logf("tray init timed out (attempt %d); relaunching", attempt);
  auto exe = deps.executablePath();
  if (!exe) {
    base::Logf("relaunch: locate executable: %v", exe.error());
    gate.AbandonRelaunch();
    return;
  }
  // The new copy starts while this one still holds the lock and waits for
  // it, so the two never relay at once and a failed start leaves this copy
  // with its lock.
  if (auto st = deps.relaunch(*exe, deps.args(), opts.TrayRetryEnv,
                              base::Sprintf("%d", attempt + 1));
      !st) {
    base::Logf("relaunch: %v", st.error());
    gate.AbandonRelaunch();
    return;
  }
  lock->Close();
  deps.exit(0);
}

}  // namespace tarvosel::trayrelay
