/*
 * Follows the buffs on the local character of each connection and alerts once, leadTime before
 * each one ends. OnPackets, under mu_, hands each condition update for the local entity either to
 * the tracker (conditions with a clip) or to the untracked log. Tick, called by the tick task or a
 * test, collects due alerts from the tracker under the lock, then logs and plays them after
 * releasing it. End times are steady instants, anchored at the steady time the batch is handled.
 */
#include "internal/buffmon/monitor.h"

#include "internal/base/log.h"
#include "internal/buffmon/conditions.h"
#include "internal/buffmon/player.h"

namespace tarvosel::buffmon {

// Rounds to the nearest second with exact halves going away from zero. For example, 1500ms becomes
// 2s, -1499ms becomes -1s and 29999ms becomes 30s.
std::chrono::nanoseconds roundToSecond(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto s = duration_cast<nanoseconds>(1s).count();
  const auto v = d.count();
  // C++ remainder takes the sign of the dividend, so r is made positive and the two branches then
  // move v toward or away from zero.
  auto r = v % s;  // same sign as v
  if (r < 0) r = -r;
  if (v >= 0) {
    if (r + r < s) return nanoseconds(v - r);
    // When rounding up would pass INT64_MAX, d is returned unrounded instead of overflowing; the
    // negative branch does the same at INT64_MIN.
    if (v > std::numeric_limits<std::int64_t>::max() - (s - r)) return d;
    return nanoseconds(v + (s - r));
  }
  if (r + r < s) return nanoseconds(v + r);
  if (v < std::numeric_limits<std::int64_t>::min() + (s - r)) return d;
  return nanoseconds(v - (s - r));
}

// An inactive event erases the entry, even one never seen. An active event replaces the entry with
// alerted reset.
void tracker::apply(std::uint64_t conn, const BuffEvent& e, base::SteadyTime anchor) {
  const buffKey key{conn, e.EntityID, e.ConditionID};
  if (!e.Active) {
    active_.erase(key);
    return;
  }
  const auto d = durationFor(e);
  // An active report without a usable length leaves any existing entry as it was, including its
  // end and alerted flag.
  if (d <= std::chrono::nanoseconds::zero()) return;
  const auto expires = anchor + d;
  // A fresh entry: a renewed buff is alerted again.
  active_[key] = activeBuff{expires, expires - leadTime, false};
}

// An entry alerts once, on the first tick at or after willAlertAt. For a buff shorter than
// leadTime, that instant is already past, so it alerts on the next tick. An entry reaching its end
// in the same pass is both reported and erased.
std::vector<alert> tracker::tick(base::SteadyTime now) {
  std::vector<alert> due;
  for (auto it = active_.begin(); it != active_.end();) {
    auto& b = it->second;
    if (!b.alerted && now >= b.willAlertAt) {
      b.alerted = true;
      due.push_back({it->first.condition, b.expiresAt});
    }
    if (now >= b.expiresAt) {
      it = active_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

void tracker::dropConn(std::uint64_t conn) {
  // Erases every tracked buff of that connection, whatever entity it belongs to.
  std::erase_if(active_, [&](const auto& kv) { return kv.first.conn == conn; });
}

// The pointer stays valid only until active_ is next changed, so callers use it under the same
// lock.
const activeBuff* tracker::find(const buffKey& k) const {
  auto it = active_.find(k);
  return it == active_.end() ? nullptr : &it->second;
}

Monitor::Monitor(std::function<void(std::int32_t)> play, std::shared_ptr<localplayer::Tracker> players,
                 Options opts)
    : play_(std::move(play)),
      players_(std::move(players)),
      printf_(opts.printf ? std::move(opts.printf) : [](std::string_view l) { base::LogLine(l); }),
      clock_(opts.clock ? *opts.clock : base::SystemClock()) {
  // Without the ticker, nothing calls Tick unless the owner does.
  if (!opts.startTicker) return;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  stop_ = std::move(cancel);
  // The thread captures this, so the destructor must cancel and join it before the members it uses
  // are destroyed.
  ticker_ = std::thread([this, ctx = ctx] { loop(ctx); });
}

Monitor::~Monitor() {
  // Cancelling first wakes the loop from SleepUntil; join then waits for any Tick already in
  // progress.
  if (stop_) stop_();
  if (ticker_.joinable()) ticker_.join();
}

std::shared_ptr<Monitor> New(std::shared_ptr<Player> player, std::shared_ptr<localplayer::Tracker> players) {
  // The lambda holds its own shared_ptr, so the player lives as long as the monitor, and a null
  // player simply plays nothing.
  auto play = [player](std::int32_t id) {
    if (player) player->PlayAlert(id);
  };
  return std::make_shared<Monitor>(std::move(play), std::move(players), Monitor::Options{});
}

void Monitor::loop(const base::Context& ctx) {
  // Deadlines advance by tickInterval from the previous deadline, not from when the tick finished,
  // so ticks do not drift later. The loop ends once SleepUntil reports the context cancelled.
  auto next = clock_.Steady() + tickInterval;
  while (clock_.SleepUntil(ctx, next)) {
    Tick(clock_.Steady());
    next += tickInterval;
    // After a long stall (a suspended machine) tick once, not once per missed
    // second.
    if (const auto now = clock_.Steady(); next < now) next = now + tickInterval;
  }
}

void Monitor::OnPackets(const mabimsg::ConnInfo& conn, base::WallTime observed,
                        const std::vector<mabimsg::PacketNode>& nodes) {
  // Asked before mu_ is taken: the monitor never waits for the local-player
  // tracker while holding its own lock.
  auto local = players_ ? players_->Local(conn.ID) : std::nullopt;
  // Connections whose local player is not yet known are ignored entirely, so their updates are
  // neither tracked nor logged.
  if (!local) return;
  // The steady instant standing for observed: when the batch is handled.
  const base::SteadyTime anchor = clock_.Steady();
  std::lock_guard lk(mu_);
  for (const auto& e : Extract(observed, nodes)) {
    if (e.EntityID != local->EntityID) continue;
    // Conditions without a clip are only logged; they never enter the tracker and never alert.
    if (soundFor(e.ConditionID).empty()) {
      logUntrackedLocked(conn.ID, e, anchor);
      continue;
    }
    // apply runs before find, so the lookup sees the entry just written, or the old one when the
    // duration was unusable.
    tracker_.apply(conn.ID, e, anchor);
    const std::string label = conditionLabel(e.ConditionID);
    if (!e.Active) {
      // Logged for every inactive tracked update, whether or not an entry existed.
      logf("buffmon: %s removed", label);
      continue;
    }
    // find returns null when the buff had no usable length and no earlier entry, and then nothing
    // is logged.
    if (const auto* b = tracker_.find({conn.ID, e.EntityID, e.ConditionID})) {
      logf("buffmon: %s active, expires in %s", label, roundToSecond(b->expiresAt - anchor));
    }
  }
}

// Called with mu_ held. Removal is logged only when a record exists, so a second or unseen removal
// stays silent.
void Monitor::logUntrackedLocked(std::uint64_t conn, const BuffEvent& e, base::SteadyTime anchor) {
  const buffKey key{conn, e.EntityID, e.ConditionID};
  auto it = untracked_.find(key);
  if (!e.Active) {
    if (it != untracked_.end()) {
      untracked_.erase(it);
      logf("buffmon: untracked condition id=%d removed", e.ConditionID);
    }
    return;
  }
  const auto d = durationFor(e);
  // Logged once, and again only after its last known end has passed.
  if (it != untracked_.end() && (!it->second.expiresAt || anchor < *it->second.expiresAt)) return;
  if (d <= std::chrono::nanoseconds::zero()) {
    logf("buffmon: untracked condition id=%d active, no timer", e.ConditionID);
    untracked_[key] = untrackedCondition{std::nullopt};
    return;
  }
  logf("buffmon: untracked condition id=%d active, duration=%s", e.ConditionID, roundToSecond(d));
  untracked_[key] = untrackedCondition{anchor + d};
}

void Monitor::OnConnClosed(const mabimsg::ConnInfo& conn) {
  std::lock_guard lk(mu_);
  tracker_.dropConn(conn.ID);
  // The untracked records of the connection go too, so a condition seen again after the close is
  // logged afresh.
  std::erase_if(untracked_, [&](const auto& kv) { return kv.first.conn == conn.ID; });
}

void Monitor::Tick(base::SteadyTime now) {
  std::vector<alert> due;
  {
    std::lock_guard lk(mu_);
    // The lock covers only the tracker pass; logging and play_ run outside it, so a slow player
    // cannot hold up OnPackets.
    due = tracker_.tick(now);
  }
  for (const auto& a : due) {
    const std::string label = conditionLabel(a.conditionID);
    logf("buffmon: %s expires in %s", label, roundToSecond(a.expiresAt - now));
    // Muting is checked at alert time, and a muted alert is consumed: it is not played later when
    // alerts are turned back on.
    if (alertsDisabled_.load()) {
      logf("buffmon: %s alert muted", label);
    } else if (play_) {
      play_(a.conditionID);
    }
  }
}

}  // namespace tarvosel::buffmon
