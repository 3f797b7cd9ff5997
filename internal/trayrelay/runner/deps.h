// Everything the tray runner reaches the world through. defaultRunDeps gives
// the real ones; tests replace single entries with fakes and the clock with
// a FakeClock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/relay/config.h"
#include "internal/trayrelay/platform/probe.h"
#include "internal/trayrelay/platform/process.h"
#include "internal/trayrelay/platform/tray.h"
#include "internal/trayrelay/services/clientkey.h"
#include "internal/trayrelay/services/discovery.h"
#include "internal/trayrelay/services/registry.h"
#include "internal/tunnel/stats.h"

namespace tarvosel::trayrelay {

struct runDeps {
  const base::Clock* clock = &base::SystemClock();
  std::function<base::Result<std::unique_ptr<instanceLock>>(const std::string& name)> acquireLock;
  std::function<void(const std::string& title, const std::string& text)> messageBox;
  // The real one never returns; a fake that does makes Run return the code.
  std::function<void(int code)> exit;
  std::function<base::Result<std::string>()> executablePath;
  // Opens the log at path as the process logger's destination.
  std::function<base::Result<std::shared_ptr<base::LogSink>>(const std::string& path)> openLog;
  std::function<base::Result<DiscoveryConfig>(const base::Context&, const std::string& url,
                                              const std::string& signingKey)>
      loadDiscovery;
  std::function<base::Result<ResolvedKey>()> resolveKey;
  std::function<base::Result<std::unique_ptr<RegistryBoolStore>>()> registry;
  std::function<std::unique_ptr<notifyProbe>(const std::string& className)> probe;
  std::function<std::unique_ptr<trayFacility>()> tray;
  std::function<base::Status(const base::Context&, const relay::Config&, tunnel::Stats&)> runRelay;
  std::function<bool(const std::string& task)> autostartEnabled;
  std::function<base::Status(const std::string& task, bool enable)> setAutostart;
  std::function<base::Status(const std::string& path)> openLogFile;
  std::function<base::Status(std::string_view text)> copyText;
  std::function<std::vector<std::string>()> args;
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  std::function<base::Status(const std::string& exe, const std::vector<std::string>& args,
                             const std::string& envName, const std::string& envValue)>
      relaunch;
  // Tests only: told true when the event loop starts waiting for its next
  // event and false when it has taken one.
  std::function<void(bool waiting)> loopWaiting;
};

runDeps defaultRunDeps();

}  // namespace tarvosel::trayrelay
