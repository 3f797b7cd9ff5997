/*
 * Builds the production runDeps by binding each seam of the tray runner to its real platform or
 * service function. The clock keeps its default, the system clock, and loopWaiting stays empty, so
 * the event loop reports its waits to no one.
 */
#include "internal/trayrelay/runner/deps.h"

#include <cstdlib>

#include "internal/relay/run.h"
#include "internal/trayrelay/services/launch.h"
#include "internal/trayrelay/services/logfile.h"

namespace tarvosel::trayrelay {

runDeps defaultRunDeps() {
  runDeps d;
  d.acquireLock = acquireSingleInstance;
  d.messageBox = showErrorBox;
  d.exit = [](int code) { exitProcess(code); };
  d.executablePath = ExecutablePath;
  // Converts the rotating log's result into the LogSink base type the runner wants; a failed open
  // passes its error through unchanged.
  d.openLog = [](const std::string& path) -> base::Result<std::shared_ptr<base::LogSink>> {
    auto f = openRotatingLog(path);
    if (!f) return base::Fail(f.error());
    return std::shared_ptr<base::LogSink>(*f);
  };
  d.loadDiscovery = [](const base::Context& ctx, const std::string& url, const std::string& key) {
    return loadDiscoveryConfigWithStartupRetry(ctx, url, key);
  };
  d.resolveKey = [] { return ResolvePrivateKey(); };
  d.registry = NewUserRegistryStore;
  d.probe = NewPlatformProbe;
  d.tray = NewPlatformTray;
  d.runRelay = [](const base::Context& ctx, const relay::Config& cfg, tunnel::Stats& stats) {
    return relay::Run(ctx, cfg, stats);
  };
  d.autostartEnabled = autostartEnabled;
  d.setAutostart = setAutostart;
  d.openLogFile = openLogFile;
  d.copyText = CopyText;
  d.args = commandLineArgs;
  // An unset variable gives nullopt, while a set but empty one gives an empty string.
  d.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  d.relaunch = startRelaunch;
  return d;
}

}  // namespace tarvosel::trayrelay
