// The buff monitor: remembers when each buff from the condition table runs
// out on the local character, and 30 s before that starts the countdown
// alert. Last handler of the observer; its own task ticks once a second.
//
// Every instant it compares runs on the steady clock, so a change of the
// system time neither fires an alert early nor loses one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/buffmon/events.h"
#include "internal/localplayer/tracker.h"
#include "internal/mabimsg/tap.h"

namespace tarvosel::buffmon {

class Player;

inline constexpr std::chrono::seconds leadTime{30};
inline constexpr std::chrono::seconds tickInterval{1};

struct buffKey {
  std::uint64_t conn = 0;
  std::uint64_t entity = 0;
  std::int32_t condition = 0;
  auto operator<=>(const buffKey&) const = default;
};

struct activeBuff {
  base::SteadyTime expiresAt;
  base::SteadyTime willAlertAt;
  bool alerted = false;
};

struct alert {
  std::int32_t conditionID = 0;
  base::SteadyTime expiresAt;
};

// The tracked buffs; guarded by the monitor's mutex.
class tracker {
 public:
  // anchor is the steady instant that stands for the event's ObservedAt.
  void apply(std::uint64_t conn, const BuffEvent& e, base::SteadyTime anchor);
  std::vector<alert> tick(base::SteadyTime now);
  void dropConn(std::uint64_t conn);
  const activeBuff* find(const buffKey& k) const;

 private:
  std::map<buffKey, activeBuff> active_;
};

class Monitor final : public mabimsg::Handler {
 public:
  struct Options {
    // Where the log lines go; default the process logger.
    std::function<void(std::string_view)> printf;
    const base::Clock* clock = nullptr;  // default the system clock
    // False leaves the tick task unstarted; tests then call Tick themselves.
    bool startTicker = true;
  };

  // play gets the condition id of each due alert (may be empty); players is
  // required.
  Monitor(std::function<void(std::int32_t)> play, std::shared_ptr<localplayer::Tracker> players, Options opts);
  // Stops and joins the tick task.
  ~Monitor() override;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void OnPackets(const mabimsg::ConnInfo& conn, base::WallTime observed,
                 const std::vector<mabimsg::PacketNode>& nodes) override;
  void OnConnClosed(const mabimsg::ConnInfo& conn) override;

  bool AlertsEnabled() const { return !alertsDisabled_.load(); }
  void SetAlertsEnabled(bool on) { alertsDisabled_.store(!on); }

  // One pass of the tick task at steady instant now.
  void Tick(base::SteadyTime now);

 private:
  struct untrackedCondition {
    std::optional<base::SteadyTime> expiresAt;  // none: reported without an end
  };

  template <typename... Args>
  void logf(std::string_view format, const Args&... args) {
    printf_(base::Sprintf(format, args...));
  }
  void logUntrackedLocked(std::uint64_t conn, const BuffEvent& e, base::SteadyTime anchor);
  void loop(const base::Context& ctx);

  std::function<void(std::int32_t)> play_;
  std::shared_ptr<localplayer::Tracker> players_;
  std::function<void(std::string_view)> printf_;
  const base::Clock& clock_;
  std::atomic<bool> alertsDisabled_{false};

  std::mutex mu_;
  tracker tracker_;
  std::map<buffKey, untrackedCondition> untracked_;

  std::function<void()> stop_;
  std::thread ticker_;
};

// The monitor of the run: play bound to the buff player's PlayAlert (nothing
// plays when player is null), the process logger, the system clock.
std::shared_ptr<Monitor> New(std::shared_ptr<Player> player, std::shared_ptr<localplayer::Tracker> players);

// Go's Duration.Round(time.Second): halves away from zero.
std::chrono::nanoseconds roundToSecond(std::chrono::nanoseconds d);

}  // namespace tarvosel::buffmon
