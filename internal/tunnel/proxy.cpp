#include "internal/tunnel/proxy.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/thread.h"

namespace tarvosel::tunnel {
namespace {

// How far the copy towards the relay has got, for the hang-up watch.
struct progress {
  std::atomic<bool> writing{false};
  std::atomic<std::uint64_t> writes{0};
};

void copyUntilEnd(base::Reader& src, base::Writer& dst, progress* prog = nullptr) {
  std::vector<std::uint8_t> buf(kProxyBuffer);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return;
    if (*n == 0) continue;
    if (prog) prog->writing.store(true);
    bool ok = dst.Write(std::span<const std::uint8_t>(buf.data(), *n)).has_value();
    if (prog) {
      prog->writes.fetch_add(1);
      prog->writing.store(false);
    }
    if (!ok) return;
  }
}

// Runs once the copies are under way; returns when they end or after it
// has ended them.
void watchHangup(const GameHangup& hangup, const progress& up, const base::Context& done,
                 const std::function<void()>& closeBoth) {
  if (!hangup.wait()) return;  // the game side was closed: the copies are ending
  // The game client has gone. Its last bytes may still be on their way to
  // the relay; only a write that stands still is given up.
  for (;;) {
    auto before = up.writes.load();
    if (!hangup.clock->SleepFor(done, kStallAfterHangup)) return;
    if (up.writing.load() && up.writes.load() == before) {
      base::Logf("proxy: game client gone and the relay took nothing for %s; closing the stream",
                 kStallAfterHangup);
      closeBoth();
      return;
    }
  }
}

}  // namespace

void Proxy(base::ReadWriteCloser& a, base::ReadWriteCloser& b, const GameHangup& hangup) {
  auto closeBoth = std::function<void()>([&] {
    (void)a.Close();
    (void)b.Close();
  });
  auto refuse = [&](const base::Error& e) {
    base::Logf("proxy: connection refused: %v", e);
    closeBoth();
  };

  auto back = base::StartThread([&] {
    copyUntilEnd(b, a);
    closeBoth();
  });
  if (!back) return refuse(back.error());

  progress up;
  auto [done, endDone] = base::Context::WithCancel(base::Context::Background());
  std::optional<std::thread> watcher;
  if (hangup.wait) {
    auto w = base::StartThread([&, done = done] { watchHangup(hangup, up, done, closeBoth); });
    if (!w) {
      refuse(w.error());
      back->join();
      return;
    }
    watcher = std::move(*w);
  }

  copyUntilEnd(a, b, &up);
  closeBoth();
  back->join();
  endDone();
  if (watcher) watcher->join();
}

}  // namespace tarvosel::tunnel
