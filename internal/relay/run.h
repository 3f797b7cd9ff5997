// The relay client's top level: establish the tunnel session, fetch the
// capture list, then divert the game client's connections to the captured
// prefixes and carry each one over a stream of the shared session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/prefix.h"
#include "internal/base/stream.h"
#include "internal/redirect/redirect.h"
#include "internal/relay/config.h"
#include "internal/relay/holder.h"
#include "internal/tunnel/stats.h"

namespace tarvosel::relay {

// Ours: the pause between failed session or capture-list attempts.
inline constexpr std::chrono::seconds setupRetryInterval{5};

// Runs until ctx ends (ctx's error) or the redirector fails ("redirect:
// %w"). Does not start the statistics line. Connections being carried when
// it returns go on over the held session until they end by themselves.
base::Status Run(const base::Context& ctx, const Config& cfg, tunnel::Stats& stats);

// What Run reaches the world through; tests give fakes.
using RedirectFunc = std::function<base::Status(const base::Context&, const redirect::Config&)>;
struct runDeps {
  DialFunc dial;
  RedirectFunc redirect;
  const base::Clock* clock = &base::SystemClock();
};
base::Status runWith(const base::Context& ctx, const Config& cfg, tunnel::Stats& stats,
                     const runDeps& deps);

// The capture run loop over a holder; setup failures are retried every
// setupRetryInterval.
base::Status runCapture(const base::Context& ctx, const Config& cfg,
                        const std::shared_ptr<sessionHolder>& holder, const RedirectFunc& redirectRun,
                        const base::Clock& clock);

// True when d passed, false when ctx ended first.
bool sleepContext(const base::Context& ctx, base::Duration d,
                  const base::Clock& clock = base::SystemClock());

// Warns about every captured prefix that holds the relay's own literal
// address (a host name is never resolved for this).
void warnRelayCapture(std::string_view relayAddr, const std::vector<base::IpPrefix>& prefixes);

// Relays one diverted game connection over a new stream, closing conn on
// every way out.
void carry(const std::shared_ptr<sessionHolder>& holder, std::unique_ptr<base::ReadWriteCloser> conn,
           const std::string& dest);

}  // namespace tarvosel::relay
