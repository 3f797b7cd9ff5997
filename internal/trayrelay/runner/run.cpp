// The tray program's start-up sequence: each step's failure ends the process
// with an error box and exit code 1.
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/trayrelay/runner/app.h"

namespace tarvosel::trayrelay {

namespace {

// The log's path: the folder "logs" beside the executable, with the
// executable path's own separator.
std::string logPathBeside(const std::string& exe, const std::string& name) {
  auto cut = exe.find_last_of("/\\");
  if (cut == std::string::npos) return "logs/" + name;
  char sep = exe[cut];
  return exe.substr(0, cut) + sep + "logs" + sep + name;
}

// Takes the lock; a relaunched copy (counter above 0) was started before
// its predecessor let go, so it keeps trying for a while.
base::Result<std::unique_ptr<instanceLock>> takeInstanceLock(const Options& opts,
                                                             const runDeps& deps) {
  auto lock = deps.acquireLock(opts.MutexName);
  if (lock || relaunchAttempt(deps.getenv(opts.TrayRetryEnv)) == 0) return lock;
  const base::Clock& clock = *deps.clock;
  auto until = clock.Steady() + relaunchLockWait;
  while (!lock && clock.Steady() < until) {
    clock.SleepFor(base::Context::Background(), relaunchLockRetry);
    lock = deps.acquireLock(opts.MutexName);
  }
  return lock;
}

}  // namespace

base::Status applyStartupFeatureToggles(RegistryBoolStore& store,
                                        std::vector<BoolFeatureToggle>& toggles) {
  for (auto& t : toggles) {
    auto on = OptionalRegistryBoolDWORD(store, t.RegistryName, t.Default);
    if (!on) return base::Fail(on.error());
    t.OnChange(*on);
  }
  return {};
}

int runWith(Options opts, const runDeps& deps) {
  // Shows the box and ends the process; returns only when a test's exit
  // does. The reason goes to the box alone, never to the log, even once
  // the log is open.
  auto fatal = [&](const std::string& msg) {
    deps.messageBox(opts.DisplayName.empty() ? "tarvosel" : opts.DisplayName, msg);
    deps.exit(1);
    return 1;
  };

  if (auto st = opts.Validate(); !st) {
    return fatal(base::Sprintf("invalid tray options: %v", st.error()));
  }
  auto lock = takeInstanceLock(opts, deps);
  if (!lock) return fatal(base::Sprintf("%s is already running (check the tray).", opts.DisplayName));
  auto hold = std::make_shared<instanceHold>(std::move(*lock));

  auto exe = deps.executablePath();
  if (!exe) return fatal(base::Sprintf("locate executable: %v", exe.error()));
  std::string logPath = logPathBeside(*exe, opts.LogFilename);
  auto logFile = deps.openLog(logPath);
  if (!logFile) return fatal(base::Sprintf("open log: %v", logFile.error()));
  base::SetLogSink(*logFile);

  auto disc = deps.loadDiscovery(base::Context::Background(), opts.DiscoveryURL,
                                 opts.DiscoverySigningPublicKey);
  if (!disc) return fatal(base::Sprintf("load discovery config: %v", disc.error()));
  relay::Config cfg;
  cfg.RelayAddr = disc->RelayAddr;
  cfg.ServerPubkey = disc->ServerPubkey;
  cfg.ProxyPort = disc->ProxyPort;

  auto key = deps.resolveKey();
  if (!key) return fatal(base::Sprintf("resolve client key: %v", key.error()));
  cfg.PrivateKey = key->privateKey;
  if (auto st = cfg.Validate(); !st) {
    return fatal(base::Sprintf("%s: %v", "tarvosel discovery config", st.error()));
  }

  auto store = deps.registry();
  if (!store) return fatal(base::Sprintf("load feature toggles: %v", store.error()));
  if (auto st = applyStartupFeatureToggles(**store, opts.FeatureToggles); !st) {
    return fatal(base::Sprintf("load feature toggles: %v", st.error()));
  }
  if (opts.ConfigureRelay) {
    if (auto st = opts.ConfigureRelay(cfg); !st) {
      return fatal(base::Sprintf("configure relay: %v", st.error()));
    }
  }

  std::string probeClass = opts.ProbeClassName;
  auto app = std::make_shared<trayApp>(std::move(opts), std::move(cfg), std::move(*store),
                                       logPath, deps);
  auto tray = deps.tray();
  app->tray = tray.get();

  if (auto probe = deps.probe(probeClass)) waitForNotificationArea(*probe, *deps.clock);
  std::thread watchdog([app, hold] { app->watchdog(hold); });

  tray->Run([app] { app->onReady(); }, [app] { app->onExit(); });

  app->finish();
  watchdog.join();
  hold->Close();
  return 0;
}

void Run(Options opts) { runWith(std::move(opts), defaultRunDeps()); }

}  // namespace tarvosel::trayrelay
