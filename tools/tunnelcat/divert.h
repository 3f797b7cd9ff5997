// tunnelcat's divert mode: the relay run loop with a configuration given
// by hand, as the tray program runs it, until SIGINT or SIGTERM.
//
//   tunnelcat --relay HOST:PORT --server-pub KEY --key-file FILE --divert [--proxy-port N]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/relay/config.h"

namespace tarvosel::tunnelcat {

struct DivertOptions {
  std::int64_t proxyPort = 0;  // 0: the system chooses
};

// Takes "--divert" and "--proxy-port N" (or "--proxy-port=N") out of args.
// Nothing when --divert is absent; --proxy-port without --divert, or
// --divert together with --capture-list or --dest, is an error.
base::Result<std::optional<DivertOptions>> TakeDivertArgs(std::vector<std::string>& args);

// Runs the relay with cfg until SIGINT or SIGTERM, with the statistics
// line on standard error every 30 s. Returns the process exit code.
int RunDivert(relay::Config cfg, const DivertOptions& opts);

}  // namespace tarvosel::tunnelcat
