/*
 * Wires Run to DialTunnel and redirect::Run, keeping runDeps' default system clock.
 */
#include "internal/relay/dial.h"
#include "internal/relay/run.h"

namespace tarvosel::relay {

base::Status Run(const base::Context& ctx, const Config& cfg, tunnel::Stats& stats) {
  runDeps deps;
  deps.dial = DialTunnel;
  deps.redirect = redirect::Run;
  return runWith(ctx, cfg, stats, deps);
}

}  // namespace tarvosel::relay
