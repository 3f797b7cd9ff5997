// The packet redirector: makes the game client's outbound TCP connections
// to the captured prefixes arrive at a local proxy listener, and hands each
// accepted connection, with the destination the game client really dialled,
// to a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/base/prefix.h"
#include "internal/base/tcp.h"
#include "internal/redirect/nat.h"
#include "internal/windivert/windivert.h"

namespace tarvosel::redirect {

inline constexpr std::size_t maxRoutes = 120;  // most prefixes one filter holds

// Called once per diverted connection, each call on a task of its own; it
// owns the connection from then on. dest is the server address and port
// that the game client dialled.
using ConnHandler = std::function<void(std::unique_ptr<base::TcpConn> conn, base::SockAddr dest)>;

struct Config {
  std::vector<base::IpPrefix> Routes;  // 1 to maxRoutes, all IPv4
  std::int64_t ListenPort = 0;         // 0 lets the system choose
  ConnHandler Handler;                 // required
};

// Runs until the capture loop or the accept loop ends (its result), or ctx
// ends (ctx's error, or none when the capture loop's clean end is seen
// first). Every thread it starts is joined before it returns; connections
// already handed to the Handler are not touched.
base::Status Run(const base::Context& ctx, const Config& cfg);

// The diversion filter for routes.
std::string buildFilter(const std::vector<base::IpPrefix>& routes);

// What Run reaches the outside world through; tests give fakes.
struct runDeps {
  std::function<base::Result<std::unique_ptr<windivert::Handle>>(std::string_view filter)> open;
  const base::Clock* clock = &base::SystemClock();
  // Where the proxy listens; all IPv4 interfaces by default.
  base::IpAddr listenAddr = base::IpAddr::V4(0, 0, 0, 0);
};
base::Status runWith(const base::Context& ctx, const Config& cfg, const runDeps& deps);

// Accepts until the listener is closed. Connections the table does not know
// are closed at once; transient accept failures are retried after a short,
// growing pause.
base::Status acceptLoop(const base::Context& ctx, base::TcpListener& ln, natTable& table,
                        const ConnHandler& handler, const base::Clock& clock);

}  // namespace tarvosel::redirect
