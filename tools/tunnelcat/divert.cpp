/*
 * Parses the divert flags and runs the relay until a stop signal. TakeDivertArgs removes its own
 * flags from the argument list and leaves the rest for the common parser. RunDivert installs
 * handlers that only set a flag. A watcher thread polls that flag every 100 ms and cancels the
 * shared context. A stats thread logs on the same context. Both helper threads end once the
 * context is done, so RunDivert cancels it itself after relay::Run returns and before joining
 * them.
 */
#include "tools/tunnelcat/divert.h"

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/relay/run.h"
#include "internal/tunnel/stats.h"

namespace tarvosel::tunnelcat {
namespace {

// Process-wide, and written only from the signal handlers. It is atomic so the watcher thread sees
// the store.
std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int) { stopRequested.store(true); }

}  // namespace

base::Result<std::optional<DivertOptions>> TakeDivertArgs(std::vector<std::string>& args) {
  bool divert = false, otherMode = false;
  std::optional<std::string> port;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--divert") {
      divert = true;
    } else if (a == "--proxy-port") {
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("flag needs an argument: --proxy-port"));
      port = args[++i];
    } else if (a.starts_with("--proxy-port=")) {
      port = a.substr(13);
    } else {
      // Other mode flags stay in rest for ParseArgs, but they are noted so that combining them
      // with --divert is refused.
      if (a == "--capture-list" || a == "--dest" || a.starts_with("--dest=")) otherMode = true;
      rest.push_back(a);
    }
  }
  if (!divert) {
    if (port) return base::Fail(base::Errorf("--proxy-port needs --divert"));
    return std::optional<DivertOptions>();
  }
  if (otherMode) return base::Fail(base::Errorf("give only one of --capture-list, --dest and --divert"));
  DivertOptions o;
  if (port) {
    // from_chars accepts only base-10 digits with an optional leading '-'. For "80x" it stops at
    // 'x', so the end check rejects it. "70000" parses but fails the range check.
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), o.proxyPort);
    if (port->empty() || ec != std::errc() || end != port->data() + port->size() || o.proxyPort < 0 ||
        o.proxyPort > 65535) {
      return base::Fail(base::Errorf("invalid --proxy-port %q", *port));
    }
  }
  args = std::move(rest);
  return std::optional<DivertOptions>(o);
}

int RunDivert(relay::Config cfg, const DivertOptions& opts) {
  cfg.ProxyPort = opts.proxyPort;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  // A signal handler may only set a flag; this thread turns it into the
  // cancellation the relay waits on.
  std::thread watcher([c = ctx, cancel = cancel] {
    while (!c.Done()) {
      if (stopRequested.load()) {
        base::Logf("tunnelcat: stop requested, shutting down");
        cancel();
        return;
      }
      (void)c.WaitFor(std::chrono::milliseconds(100));
    }
  });
  tunnel::Stats stats;
  std::thread statsLine([&stats, c = ctx] { stats.LogLoop(c, std::chrono::seconds(30)); });

  auto st = relay::Run(ctx, cfg, stats);
  // Read before this function's own cancel() below, so it is true only when a signal ended the
  // run. A relay error after a stop is then not reported.
  bool stopped = ctx.Done();
  cancel();
  watcher.join();
  statsLine.join();
  if (!st && !stopped) {
    base::Logf("relay stopped: %v", st.error());
    return 1;
  }
  return 0;
}

}  // namespace tarvosel::tunnelcat
