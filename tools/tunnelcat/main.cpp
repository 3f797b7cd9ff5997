// tunnelcat: a developer tool over the real tunnel session code; fetches the
// relay's capture list or carries standard input and output to a
// destination through one stream.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/relay/dial.h"
#include "internal/relay/holder.h"
#include "internal/tunnel/stats.h"
#include "tools/tunnelcat/divert.h"
#include "tools/tunnelcat/modes.h"
#include "tools/tunnelcat/options.h"

int main(int argc, char** argv) {
  using namespace tarvosel;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto divert = tunnelcat::TakeDivertArgs(args);
  if (!divert) {
    std::fprintf(stderr, "tunnelcat: %s\n%s", divert.error().Message().c_str(), tunnelcat::kUsage);
    return 2;
  }
  // The divert mode stands in for the capture-list mode in the check of
  // the common flags.
  if (*divert) args.push_back("--capture-list");
  auto opts = tunnelcat::ParseArgs(args);
  if (!opts) {
    std::fprintf(stderr, "tunnelcat: %s\n%s", opts.error().Message().c_str(), tunnelcat::kUsage);
    return 2;
  }
  auto key = tunnelcat::ReadKeyFile(opts->keyFile);
  if (!key) {
    std::fprintf(stderr, "tunnelcat: %s\n", key.error().Message().c_str());
    return 1;
  }
  relay::Config cfg;
  cfg.RelayAddr = opts->relay;
  cfg.PrivateKey = *key;
  cfg.ServerPubkey = opts->serverPub;
  if (*divert) return tunnelcat::RunDivert(cfg, **divert);
  tunnel::Stats stats;
  relay::sessionHolder holder(cfg, stats, relay::DialTunnel);
  if (auto s = holder.get(); !s) {
    std::fprintf(stderr, "tunnelcat: establish tunnel session: %s\n", s.error().Message().c_str());
    return 1;
  }
  if (opts->captureList) return tunnelcat::RunCaptureList(holder);
  return tunnelcat::RunDest(holder, opts->dest, 0, 1, true);
}
