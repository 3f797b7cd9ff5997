/*
 * Keeps the counters as atomics: Open and the step it returns move active, countRW adds what its
 * reads and writes carry, and LogLoop prints Snapshot once per period with the growth since its
 * last line.
 */
#include "internal/tunnel/stats.h"

#include "internal/base/format.h"
#include "internal/base/log.h"

namespace tarvosel::tunnel {

std::pair<std::int64_t, std::function<void()>> Stats::Open() {
  total_.fetch_add(1);
  // fetch_add returns the old value, so the first connection opened when none is active reports 1.
  std::int64_t active = active_.fetch_add(1) + 1;
  // The step holds this, so the Stats must outlive it.
  return {active, [this] { active_.fetch_sub(1); }};
}

std::unique_ptr<base::ReadWriteCloser> Stats::Count(base::ReadWriteCloser& rw) {
  return std::make_unique<countRW>(rw, *this);
}

StatsSnapshot Stats::Snapshot() const {
  StatsSnapshot s;
  s.Active = active_.load();
  s.Total = total_.load();
  s.Up = up_.load();
  s.Down = down_.load();
  return s;
}

void Stats::LogLoop(const base::Context& ctx, base::Duration every, const base::Clock& clock) const {
  StatsSnapshot last;
  auto next = clock.Steady() + every;
  for (;;) {
    if (!clock.SleepUntil(ctx, next)) return;
    // A ticker drops the ticks it could not deliver rather than bunching
    // them up.
    auto now = clock.Steady();
    while (next <= now) next += every;
    StatsSnapshot cur = Snapshot();
    // A period with no connection open and nothing changed since the last line prints nothing and
    // leaves last as it was.
    if (cur.Active == 0 && cur.Total == last.Total && cur.Up == last.Up && cur.Down == last.Down) {
      continue;
    }
    base::Logf("stats: %d active, %d total, up %s (+%s), down %s (+%s)", cur.Active, cur.Total,
               FmtBytes(cur.Up), FmtBytes(cur.Up - last.Up), FmtBytes(cur.Down),
               FmtBytes(cur.Down - last.Down));
    last = cur;
  }
}

base::Result<std::size_t> countRW::Read(std::span<std::uint8_t> p) {
  auto r = rw_.Read(p);
  if (r) s_.AddUp(static_cast<std::int64_t>(*r));
  return r;
}

base::Result<std::size_t> countRW::Write(std::span<const std::uint8_t> p) {
  auto r = rw_.Write(p);
  // A write that fails part-way still delivered its first bytes to the game.
  s_.AddDown(static_cast<std::int64_t>(r ? *r : r.error().Written()));
  return r;
}

std::string FmtBytes(std::int64_t n) {
  if (n >= 1048576) return base::Sprintf("%.1f MiB", static_cast<double>(n) / 1048576.0);
  // 1536 gives "1.5 KiB" and 1023 gives "1023 B"; negative counts also fall here.
  if (n < 1024) return base::Sprintf("%d B", n);
  return base::Sprintf("%.1f KiB", static_cast<double>(n) / 1024.0);
}

}  // namespace tarvosel::tunnel
