/*
 * Keeps the translation map behind one reader-writer lock: put stores an entry living natTTL from
 * now, lookup copies it under a shared lock and locks exclusively only to push the expiry out, and
 * sweep, run by sweepLoop every natSweep until the context ends, erases expired entries.
 */
#include "internal/redirect/nat.h"

#include <mutex>

namespace tarvosel::redirect {

void natTable::put(std::array<std::uint8_t, 4> gameIP, std::uint16_t appPort, std::uint16_t gamePort) {
  auto exp = clock_.Steady() + natTTL;
  std::unique_lock lk(mu_);
  m_[natKey{gameIP, appPort}] = natEntry{gamePort, exp};
}

std::optional<std::uint16_t> natTable::lookup(std::array<std::uint8_t, 4> gameIP, std::uint16_t appPort) {
  natKey k{gameIP, appPort};
  natEntry e;
  {
    std::shared_lock lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    e = it->second;
  }
  auto now = clock_.Steady();
  // With natTTL at 600 s this refreshes once under 300 s remain; an already expired entry gives a
  // negative difference and is refreshed as well.
  if (e.exp - now < natTTL / 2) {
    std::unique_lock lk(mu_);
    auto it = m_.find(k);
    // Another task may have replaced the entry meanwhile; refresh only the
    // one we read.
    if (it != m_.end() && it->second.gamePort == e.gamePort) it->second.exp = now + natTTL;
  }
  return e.gamePort;
}

void natTable::sweep() {
  auto now = clock_.Steady();
  std::unique_lock lk(mu_);
  std::erase_if(m_, [&](const auto& kv) { return kv.second.exp < now; });
}

void natTable::sweepLoop(const base::Context& ctx) {
  auto next = clock_.Steady() + natSweep;
  while (clock_.SleepUntil(ctx, next)) {
    sweep();
    next = clock_.Steady() + natSweep;
  }
}

std::size_t natTable::size() const {
  std::shared_lock lk(mu_);
  return m_.size();
}

std::optional<natEntry> natTable::entry(std::array<std::uint8_t, 4> gameIP, std::uint16_t appPort) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(natKey{gameIP, appPort});
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarvosel::redirect
