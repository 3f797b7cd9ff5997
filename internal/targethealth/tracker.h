// Hit points of the entities the game server announces on each observed
// connection, the local player's current target as the combat messages show
// it, and the Snapshot of that target, published whenever it changes.
//
// Second handler of the observer: it asks the local-player tracker about the
// same batch. Lock order: this tracker's mutex, then the local-player
// tracker's (Local during a combat pack) and the overlay feature state's
// (taken by publish).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/localplayer/tracker.h"
#include "internal/mabimsg/tap.h"
#include "internal/targethealth/readers.h"

namespace tarvosel::targethealth {

// How long a dead target stays shown.
inline constexpr std::chrono::seconds deathHold{2};

// What the overlay shows. The zero Snapshot shows nothing.
struct Snapshot {
  bool Visible = false;
  std::uint64_t ConnectionID = 0;
  std::uint64_t EntityID = 0;
  double CurrentHP = 0;
  double MaximumHP = 0;
  bool operator==(const Snapshot&) const = default;
};

class Tracker final : public mabimsg::Handler {
 public:
  // players may be null (then no target is ever selected); publish may be
  // empty. publish runs with the tracker's mutex held and must not call back
  // into the tracker.
  Tracker(std::shared_ptr<localplayer::Tracker> players, std::function<void(const Snapshot&)> publish,
          const base::Clock& clock = base::SystemClock());
  // Stops and joins the death timer.
  ~Tracker() override;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  void OnPackets(const mabimsg::ConnInfo& conn, base::WallTime observed,
                 const std::vector<mabimsg::PacketNode>& nodes) override;
  void OnConnClosed(const mabimsg::ConnInfo& conn) override;

 private:
  struct life {
    double current = 0, base = 0, modifier = 0;
    bool hasCurrent = false, hasBase = false, hasModifier = false;
    // Steady time; unset means none.
    std::optional<base::SteadyTime> deathDeadline;
    double maximum() const { return base + modifier; }
  };
  struct selection {
    std::uint64_t conn = 0;
    std::uint64_t entity = 0;
  };
  using entityTable = std::unordered_map<std::uint64_t, life>;

  entityTable& entitiesLocked(std::uint64_t conn) { return byConn_[conn]; }
  life& entityLocked(std::uint64_t conn, std::uint64_t entity) { return byConn_[conn][entity]; }
  const life* selectedLifeLocked() const;

  void expireLocked(base::SteadyTime now);
  void seedAppearanceLocked(std::uint64_t conn, std::span<const mabimsg::Element> elements);
  void seedBatchAppearancesLocked(std::uint64_t conn, std::span<const mabimsg::Element> elements,
                                  const NodeTable& nodes);
  void removeLocked(std::uint64_t conn, std::uint64_t entity);
  void markDeadLocked(std::uint64_t conn, std::uint64_t entity, base::SteadyTime observed);
  void applyStatsLocked(std::uint64_t conn, std::uint64_t entity, std::span<const mabimsg::Element> elements,
                        base::SteadyTime observed);
  void applyCombatLocked(std::uint64_t conn, std::span<const mabimsg::Element> elements,
                         const NodeTable& nodes);
  // The new snapshot and whether it differs from latest_ (which it replaces).
  std::pair<Snapshot, bool> snapshotLocked();
  void scheduleLocked();
  void finishLocked();  // snapshot, schedule, publish if changed
  void timerLoop();

  std::shared_ptr<localplayer::Tracker> players_;
  std::function<void(const Snapshot&)> publish_;
  const base::Clock& clock_;

  std::mutex mu_;
  std::unordered_map<std::uint64_t, entityTable> byConn_;
  selection selected_;
  bool hasTarget_ = false;
  Snapshot latest_;

  // The death timer: one thread for the tracker's life, armed with at most
  // one deadline at a time. Re-arming or stopping cancels the current sleep.
  std::condition_variable timerCv_;
  bool armed_ = false;
  bool stopping_ = false;
  std::uint64_t armGen_ = 0;
  base::SteadyTime armedAt_{};
  std::function<void()> cancelSleep_;
  std::thread timer_;
};

std::shared_ptr<Tracker> New(std::shared_ptr<localplayer::Tracker> players,
                             std::function<void(const Snapshot&)> publish);

}  // namespace tarvosel::targethealth
