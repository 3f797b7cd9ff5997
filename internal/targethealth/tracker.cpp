/*
 * Keeps, per connection, the hit-point parts of each entity, fed by appearance, disappearance,
 * death and stat messages. Combat packs select the local player's target, and a Snapshot of that
 * target is published whenever it changes. All state sits under mu_, and every entry point (a
 * batch, a closed connection, a timer wake) ends in finishLocked, which snapshots, re-arms the
 * death timer and publishes. A death starts a deadline deathHold later; one timer thread sleeps
 * until the armed deadline, and a generation counter makes a superseded sleep do nothing.
 */
#include "internal/targethealth/tracker.h"

#include <cmath>

namespace tarvosel::targethealth {
namespace {

// Guards the maximum: NaN, infinities, zero and negatives all hide the target; for example, base
// 10 with modifier -10 gives 0 and shows nothing.
bool finitePositive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

Tracker::Tracker(std::shared_ptr<localplayer::Tracker> players, std::function<void(const Snapshot&)> publish,
                 const base::Clock& clock)
    : players_(std::move(players)), publish_(std::move(publish)), clock_(clock) {
  // Started once every member it reads is set; it waits on timerCv_ until a deadline is armed or
  // the tracker stops.
  timer_ = std::thread([this] { timerLoop(); });
}

Tracker::~Tracker() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Cancelling the pending sleep makes SleepUntil return at once instead of at the deadline.
    if (cancelSleep_) cancelSleep_();
  }
  timerCv_.notify_all();
  // After the join, no timer wake can publish or touch the tables.
  timer_.join();
}

std::shared_ptr<Tracker> New(std::shared_ptr<localplayer::Tracker> players,
                             std::function<void(const Snapshot&)> publish) {
  return std::make_shared<Tracker>(std::move(players), std::move(publish));
}

// Deadlines run on the steady clock, counted from when the batch is handled
// rather than from its wall-clock stamp: a change of the system time then
// neither ends a death hold early nor keeps a dead target on screen. The
// dispatch queue adds only a moment to the 2 s hold.
void Tracker::OnPackets(const mabimsg::ConnInfo& conn, base::WallTime /*observed*/,
                        const std::vector<mabimsg::PacketNode>& nodes) {
  const base::SteadyTime now = clock_.Steady();
  std::lock_guard lk(mu_);
  // A deadline that passed before this batch ends the selection before any of the batch's messages
  // is applied.
  expireLocked(now);
  // Built over all nodes, nested ones included, so batch and pack messages can reach their
  // children by ID.
  const NodeTable table = BuildNodeTable(nodes);
  for (const auto& n : nodes) {
    // Nested messages are handled only through their parent, so none is applied twice.
    if (n.StreamDirection != mabimsg::PeerToClient || n.HasParent) continue;
    switch (n.Opcode) {
      case opEntityAppears:
        seedAppearanceLocked(conn.ID, n.Elements);
        break;
      case opEntityDisappears:
        if (!n.Elements.empty()) {
          if (auto id = mabimsg::AsLong(n.Elements[0])) removeLocked(conn.ID, static_cast<std::uint64_t>(*id));
        }
        break;
      case opEntitiesAppear:
        seedBatchAppearancesLocked(conn.ID, n.Elements, table);
        break;
      case opEntitiesDisappear:
        for (auto id : parseDisappearBatch(n.Elements)) removeLocked(conn.ID, id);
        break;
      case opEntityDead:
        // For death and stat messages, the entity is the message's ID, not an element.
        markDeadLocked(conn.ID, n.MessageID, now);
        break;
      case opStatUpdatePublic:
        applyStatsLocked(conn.ID, n.MessageID, n.Elements, now);
        break;
      case opCombatActionPack:
        applyCombatLocked(conn.ID, n.Elements, table);
        break;
      default:
        break;
    }
  }
  // Runs once per batch, so several changes in one batch publish at most one snapshot.
  finishLocked();
}

void Tracker::OnConnClosed(const mabimsg::ConnInfo& conn) {
  std::lock_guard lk(mu_);
  byConn_.erase(conn.ID);
  if (hasTarget_ && selected_.conn == conn.ID) hasTarget_ = false;
  finishLocked();
}

void Tracker::finishLocked() {
  auto [snap, changed] = snapshotLocked();
  scheduleLocked();
  if (changed && publish_) publish_(snap);
}

const Tracker::life* Tracker::selectedLifeLocked() const {
  // Null when nothing is selected or the selected entity has no life, as when a combat pack names
  // it before any appearance; the pointer lasts only while mu_ is held and byConn_ is unchanged.
  if (!hasTarget_) return nullptr;
  auto c = byConn_.find(selected_.conn);
  if (c == byConn_.end()) return nullptr;
  auto e = c->second.find(selected_.entity);
  return e == c->second.end() ? nullptr : &e->second;
}

void Tracker::expireLocked(base::SteadyTime now) {
  const life* l = selectedLifeLocked();
  // Only the selected entity's deadline ends anything, and the life itself stays in the table.
  if (l && l->deathDeadline && now >= *l->deathDeadline) hasTarget_ = false;
}

void Tracker::seedAppearanceLocked(std::uint64_t conn, std::span<const mabimsg::Element> elements) {
  auto a = parseAppearance(elements);
  if (!a) return;
  life& l = entityLocked(conn, a->entity);
  l.current = a->current;
  l.base = a->base;
  l.modifier = a->modifier;
  l.hasCurrent = l.hasBase = l.hasModifier = true;
  // A positive current clears a pending death hold; an appearance never starts one.
  if (l.current > 0) l.deathDeadline.reset();
}

void Tracker::seedBatchAppearancesLocked(std::uint64_t conn, std::span<const mabimsg::Element> elements,
                                         const NodeTable& nodes) {
  auto entries = parseAppearanceBatch(elements);
  if (!entries) return;
  for (const auto& e : *entries) {
    // Only creature entries are seeded; a child missing from the table is skipped, and one that is
    // not a public appearance fails to read.
    if (e.kind != creatureBatchType) continue;
    auto it = nodes.find(e.child);
    if (it == nodes.end()) continue;
    seedAppearanceLocked(conn, it->second->Elements);
  }
}

void Tracker::removeLocked(std::uint64_t conn, std::uint64_t entity) {
  auto c = byConn_.find(conn);
  if (c != byConn_.end()) c->second.erase(entity);
  if (hasTarget_ && selected_.conn == conn && selected_.entity == entity) hasTarget_ = false;
}

void Tracker::markDeadLocked(std::uint64_t conn, std::uint64_t entity, base::SteadyTime observed) {
  // Creates the life if it is unknown, so a death can arrive before any appearance.
  life& l = entityLocked(conn, entity);
  l.current = 0;
  l.hasCurrent = true;
  // Only the first death starts the hold: a death at 10 s sets 12 s, and another death message at
  // 11 s leaves it at 12 s.
  if (!l.deathDeadline) l.deathDeadline = observed + deathHold;
}

void Tracker::applyStatsLocked(std::uint64_t conn, std::uint64_t entity,
                               std::span<const mabimsg::Element> elements, base::SteadyTime observed) {
  auto stats = parseStats(elements);
  // An update that does not read creates no entry; one that reads, even an empty one, does.
  if (!stats) return;
  life& l = entityLocked(conn, entity);
  if (auto it = stats->find(statCurrentHP); it != stats->end()) {
    l.current = it->second;
    l.hasCurrent = true;
    // A positive current ends any hold; zero or less starts one unless one is already pending.
    if (it->second > 0) {
      l.deathDeadline.reset();
    } else if (!l.deathDeadline) {
      l.deathDeadline = observed + deathHold;
    }
  }
  if (auto it = stats->find(statBaseMaxHP); it != stats->end()) {
    l.base = it->second;
    l.hasBase = true;
  }
  if (auto it = stats->find(statMaxHPModifier); it != stats->end()) {
    l.modifier = it->second;
    l.hasModifier = true;
  }
}

void Tracker::applyCombatLocked(std::uint64_t conn, std::span<const mabimsg::Element> elements,
                                const NodeTable& nodes) {
  // Without the local player for this connection, no hit can be attributed and the selection
  // stays.
  if (!players_) return;
  auto local = players_->Local(conn);
  if (!local) return;
  const std::uint64_t me = local->EntityID;
  auto actions = parseCombatPack(elements, nodes);
  if (!actions) return;
  std::uint64_t intended = 0;
  std::vector<std::uint64_t> attributed;
  for (const auto& a : *actions) {
    if (a.attackerAction) {
      // The last nonzero intended target among the local player's attacker records wins.
      if (a.creature == me && a.intendedTarget != 0) intended = a.intendedTarget;
    } else if (a.attacker == me && a.creature != me) {
      attributed.push_back(a.creature);
    }
  }
  // A pack with no hit by the local player leaves the current selection alone.
  if (attributed.empty()) return;
  // The intended target wins only if it was hit; otherwise the last hit entity does. Hits on 5 and
  // 7 with intended 5 select 5; with intended 9 they select 7.
  std::uint64_t target = attributed.back();
  if (intended != 0) {
    for (auto id : attributed) {
      if (id == intended) {
        target = intended;
        break;
      }
    }
  }
  // The entity may have no life yet, and then the snapshot stays hidden until its appearance or
  // stats arrive.
  selected_ = {conn, target};
  hasTarget_ = true;
}

std::pair<Snapshot, bool> Tracker::snapshotLocked() {
  Snapshot s;
  const life* l = selectedLifeLocked();
  // Current is not checked, so a target at 0 still shows during its death hold.
  if (l && l->hasCurrent && l->hasBase && l->hasModifier && finitePositive(l->maximum())) {
    s.Visible = true;
    s.ConnectionID = selected_.conn;
    s.EntityID = selected_.entity;
    s.CurrentHP = l->current;
    s.MaximumHP = l->maximum();
  }
  const bool changed = !(s == latest_);
  if (changed) latest_ = s;
  return {s, changed};
}

void Tracker::scheduleLocked() {
  const life* l = selectedLifeLocked();
  const bool want = l && l->deathDeadline;
  if (!want && !armed_) return;
  if (want && armed_ && armedAt_ == *l->deathDeadline) return;  // already set for this moment
  // Stop whatever is pending, then arm anew.
  ++armGen_;
  armed_ = want;
  if (want) armedAt_ = *l->deathDeadline;
  if (cancelSleep_) cancelSleep_();
  timerCv_.notify_all();
}

void Tracker::timerLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    timerCv_.wait(lk, [&] { return stopping_ || armed_; });
    if (stopping_) return;
    const std::uint64_t gen = armGen_;
    const base::SteadyTime at = armedAt_;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // Stored under the lock so that scheduleLocked and the destructor can cut this sleep short.
    cancelSleep_ = cancel;
    // Sleeping without mu_ lets batches and re-arming proceed in the meantime.
    lk.unlock();
    const bool reached = clock_.SleepUntil(ctx, at);
    lk.lock();
    cancelSleep_ = nullptr;
    if (stopping_) return;
    // A superseded or stopped timer that woke anyway does nothing.
    if (!reached || gen != armGen_ || !armed_) continue;
    armed_ = false;
    // Rechecks against the current time, then publishes from this thread with mu_ held.
    expireLocked(clock_.Steady());
    finishLocked();
  }
}

}  // namespace tarvosel::targethealth
