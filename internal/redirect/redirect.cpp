#include "internal/redirect/redirect.h"

#include <thread>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/thread.h"
#include <condition_variable>
#include <mutex>
#include "internal/redirect/capture.h"
#include "internal/redirect/ratelog.h"

namespace tarvosel::redirect {
namespace {

// Where the two loops leave their results. Room for both, so neither loop
// ever waits on it; Run takes the first.
class resultSlot {
 public:
  void put(const base::Status& st) {
    std::lock_guard lk(mu_);
    if (!done_) {
      done_ = true;
      if (!st) err_ = st.error();
    }
    cv_.notify_all();
  }
  // The first result, or ctx's error when ctx ends first.
  base::Status wait(const base::Context& ctx) {
    auto wake = ctx.AfterDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    base::StopOnExit stopWake(wake);  // this may be gone once wait returns
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ || ctx.Done(); });
    if (!done_) return base::Fail(*ctx.Err());
    if (err_) return base::Fail(*err_);
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<base::Error> err_;
};

}  // namespace

std::string buildFilter(const std::vector<base::IpPrefix>& routes) {
  std::string f = "outbound and !loopback and ip and tcp and (";
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (i > 0) f += " or ";
    auto m = routes[i].Masked();
    f += "ip.DstAddr == ";
    f += m.bits == 32 ? m.addr.String() : m.String();
  }
  f += ")";
  return f;
}

base::Status acceptLoop(const base::Context& ctx, base::TcpListener& ln, natTable& table,
                        const ConnHandler& handler, const base::Clock& clock) {
  rateLimitedLog retryLog(clock);
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto c = ln.Accept();
    if (!c) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      if (c.error().Is(base::ErrTemporary)) {
        // An aborted handshake or a full descriptor table passes by itself;
        // giving up here would end relaying for the life of the process.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        retryLog.log(base::Sprintf("accept: %v; retrying in %v", c.error(), backoff));
        if (!clock.SleepFor(ctx, backoff)) return base::Fail(*ctx.Err());
        continue;
      }
      return base::Fail(base::Errorf("accept: %w", c.error()));
    }
    backoff = std::chrono::milliseconds(0);
    std::unique_ptr<base::TcpConn> conn = std::move(*c);
    auto remote = conn->RemoteAddr();
    if (!remote.ip.is4or4in6()) {
      (void)conn->Close();
      continue;
    }
    auto ip = remote.ip.Unmap();
    auto game = table.lookup(ip.v4(), remote.port);
    if (!game) {
      (void)conn->Close();
      continue;
    }
    base::SockAddr dest{ip, *game};
    // Held here too, so a connection whose task cannot start is still ours
    // to close.
    auto held = std::make_shared<std::unique_ptr<base::TcpConn>>(std::move(conn));
    auto t = base::StartThread([handler, dest, held] { handler(std::move(*held), dest); });
    if (!t) {
      // Out of threads: this one connection is turned away, relaying goes on.
      base::Logf("redirect: connection to %s refused: %v", dest, t.error());
      (void)(*held)->Close();
      continue;
    }
    // Detached on purpose: the handler owns the connection and carries it
    // until it ends, which may be long after this redirector has returned.
    t->detach();
  }
}

base::Status runWith(const base::Context& ctx, const Config& cfg, const runDeps& deps) {
  if (!cfg.Handler) return base::Fail(base::Errorf("redirect: Handler is required"));
  if (cfg.Routes.empty()) return base::Fail(base::Errorf("redirect: at least one route is required"));
  if (cfg.Routes.size() > maxRoutes) {
    return base::Fail(base::Errorf(
        "redirect: %d capture prefixes exceed what one windivert filter holds (max %d)",
        cfg.Routes.size(), maxRoutes));
  }
  for (const auto& r : cfg.Routes) {
    if (!r.valid() || !r.addr.is4()) {
      return base::Fail(base::Errorf("redirect: only IPv4 routes are supported, got %s", r.String()));
    }
  }
  if (cfg.ListenPort < 0 || cfg.ListenPort > 65535) {
    return base::Fail(base::Errorf("listen proxy: invalid port %d", cfg.ListenPort));
  }

  auto ln = base::TcpListener::Listen(
      base::SockAddr{deps.listenAddr, static_cast<std::uint16_t>(cfg.ListenPort)});
  if (!ln) return base::Fail(base::Errorf("listen proxy: %w", ln.error()));
  std::unique_ptr<base::TcpListener> listener = std::move(*ln);
  std::uint16_t proxyPort = listener->Addr().port;

  auto opened = deps.open(buildFilter(cfg.Routes));
  if (!opened) {
    if (windivert::HasErrorNumber(opened.error(), windivert::ErrInvalidParameter)) {
      return base::Fail(base::Errorf("open windivert: filter rejected (%d prefixes): %w",
                                     cfg.Routes.size(), opened.error()));
    }
    return base::Fail(base::Errorf("open windivert (need admin): %w", opened.error()));
  }
  std::unique_ptr<windivert::Handle> handle = std::move(*opened);

  natTable table(*deps.clock);
  // The loops run under a child context so that Run can end them itself
  // when one loop fails, and join every thread before the handle and the
  // listener are closed: nothing may use either once it is closed.
  auto [inner, cancel] = base::Context::WithCancel(ctx);
  resultSlot results;

  std::thread sweeper([&table, inner = inner] { table.sweepLoop(inner); });
  std::thread watcher([&, inner = inner] {
    inner.Wait();
    (void)handle->Shutdown(windivert::ShutdownBoth);
    (void)listener->Close();
  });
  std::thread capture([&] { results.put(captureLoop(*handle, table, proxyPort, *deps.clock)); });
  std::thread accept([&, inner = inner] {
    results.put(acceptLoop(inner, *listener, table, cfg.Handler, *deps.clock));
  });

  base::Logf("redirect up: windivert filter on %d prefixes, proxy on :%d", cfg.Routes.size(), proxyPort);

  base::Status out = results.wait(ctx);

  // Tear down in order: stop the loops, wait for every thread, then close
  // the handle and the listener exactly once.
  cancel();
  watcher.join();
  capture.join();
  accept.join();
  sweeper.join();
  (void)handle->Close();
  (void)listener->Close();
  return out;
}

base::Status Run(const base::Context& ctx, const Config& cfg) {
  runDeps deps;
  deps.open = [](std::string_view filter) {
    return windivert::Open(filter, windivert::LayerNetwork, 0, 0);
  };
  return runWith(ctx, cfg, deps);
}

}  // namespace tarvosel::redirect
