/*
 * Drives the relay client. runCapture loops: it gets the shared session from the holder and
 * fetches the capture prefixes, retrying either step every setupRetryInterval until ctx ends. It
 * then hands the prefixes and proxy port to the redirector, whose handler calls carry for each
 * diverted connection. carry opens a stream, encodes the destination header and wraps the
 * connection in a byte counter and, when an observer is configured, a tee. It then proxies the
 * connection. runWith creates the holder shared by the loop and every carried connection.
 */
#include "internal/relay/run.h"

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/tcp.h"
#include "internal/tap/tee.h"
#include "internal/tunnel/dest.h"
#include "internal/tunnel/proxy.h"

namespace tarvosel::relay {

bool sleepContext(const base::Context& ctx, base::Duration d, const base::Clock& clock) {
  return clock.SleepFor(ctx, d);
}

void warnRelayCapture(std::string_view relayAddr, const std::vector<base::IpPrefix>& prefixes) {
  auto hp = base::SplitHostPort(relayAddr);
  if (!hp) return;
  auto ip = base::IpAddr::Parse(hp->first);
  if (!ip) return;
  for (const auto& p : prefixes) {
    if (p.Contains(*ip)) {
      base::Logf("warning: relay %s is inside captured prefix %s; harmless while the tunnel is "
                 "UDP-only, but a TCP transport would loop",
                 ip->String(), p.String());
    }
  }
}

void carry(const std::shared_ptr<sessionHolder>& holder, std::unique_ptr<base::ReadWriteCloser> conn,
           const std::string& dest) {
  // Closes the game connection on every return, including the early failures. It is declared
  // before endActive, so the active count drops first and the close runs last.
  struct closeConn {
    base::ReadWriteCloser& c;
    ~closeConn() { (void)c.Close(); }
  } closeOnExit{*conn};

  // Nagle is turned off only when conn really is a TcpConn; a failure here is logged and the relay
  // goes on.
  if (auto* tcp = dynamic_cast<base::TcpConn*>(conn.get())) {
    if (auto st = tcp->SetNoDelay(true); !st) base::Logf("SetNoDelay: %v", st.error());
  }
  auto& stats = holder->stats();
  // active is the count including this connection; running done on every way out is what returns
  // Active to zero when openStream fails.
  auto [active, done] = stats.Open();
  struct endActive {
    std::function<void()>& f;
    ~endActive() { f(); }
  } endOnExit{done};
  base::Logf("carrying %s (%d active)", dest, active);

  // With no session to be had, this fails with the dial error, for example "handshake timed out".
  auto opened = holder->openStream();
  if (!opened) {
    base::Logf("open stream: %v", opened.error());
    return;
  }
  std::unique_ptr<smux::Stream> stream = std::move(*opened);
  // The header goes out as the proxy's first write: a relay that takes not
  // even that must still let the game client go.
  auto header = tunnel::EncodeDest(dest);
  // The stream is already open here, so it must be closed by hand before the early return.
  if (!header) {
    base::Logf("write dest: %v", header.error());
    (void)stream->Close();
    return;
  }

  // Every byte proxied passes through counted, which feeds the statistics; the tee, when present,
  // wraps counted rather than conn so tapped bytes are counted too.
  auto counted = stats.Count(*conn);
  base::ReadWriteCloser* rw = counted.get();
  std::unique_ptr<base::ReadWriteCloser> teed;
  if (const auto& factory = holder->config().Observer) {
    if (auto oc = factory->NewConn(dest)) {
      teed = tap::Tee(*counted, std::move(oc), dest);
      if (teed) rw = teed.get();  // else out of threads: relayed untapped
    }
  }
  if (auto st = tunnel::Proxy(*rw, *stream, *header); !st) base::Logf("write dest: %v", st.error());
}

base::Status runCapture(const base::Context& ctx, const Config& cfg,
                        const std::shared_ptr<sessionHolder>& holder, const RedirectFunc& redirectRun,
                        const base::Clock& clock) {
  for (;;) {
    if (auto s = holder->get(); !s) {
      base::Logf("establish tunnel session failed: %v; retrying in %s", s.error(), setupRetryInterval);
    } else if (auto prefixes = holder->fetchCapturePrefixes(); !prefixes) {
      base::Logf("fetch capture list failed: %v; retrying in %s", prefixes.error(), setupRetryInterval);
    } else {
      base::Logf("capturing %d destination prefixes", prefixes->size());
      warnRelayCapture(cfg.RelayAddr, *prefixes);
      base::Logf("windivert capture mode, relaying via %s", cfg.RelayAddr);
      redirect::Config rc;
      rc.Routes = *prefixes;
      rc.ListenPort = cfg.ProxyPort;
      // The redirector already gives each connection a task of its own, so
      // carrying runs right here on it.
      rc.Handler = [holder](std::unique_ptr<base::TcpConn> conn, base::SockAddr dest) {
        carry(holder, std::move(conn), dest.String());
      };
      auto st = redirectRun(ctx, rc);
      // Once ctx is done, any redirector result is reported as ctx's error; a clean return with
      // ctx still live is success. A redirector failure is never retried.
      if (st || ctx.Done()) {
        if (auto err = ctx.Err()) return base::Fail(*err);
        return {};
      }
      return base::Fail(base::Errorf("redirect: %w", st.error()));
    }
    // A false return means ctx ended during the pause, so the run ends with ctx's error instead of
    // trying again.
    if (!sleepContext(ctx, setupRetryInterval, clock)) return base::Fail(*ctx.Err());
  }
}

base::Status runWith(const base::Context& ctx, const Config& cfg, tunnel::Stats& stats,
                     const runDeps& deps) {
  // Shared with every carried connection, which may outlive this call.
  auto holder = std::make_shared<sessionHolder>(cfg, stats, deps.dial);
  return runCapture(ctx, cfg, holder, deps.redirect, *deps.clock);
}

}  // namespace tarvosel::relay
