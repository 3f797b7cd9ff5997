/*
 * Drives a Monitor with a fake clock and encoded condition-update messages, checking the log lines
 * and the alert ids it plays. Most tests leave the tick task off and step time with run, which
 * advances one second and then ticks, so alerts land on exact seconds. One test starts the real
 * tick task and synchronises with it through the clock's sleepers.
 */
#include "internal/buffmon/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "tools/gametraffic/messages.h"

namespace tarvosel::buffmon {
namespace {

namespace gt = gametraffic;
using namespace std::chrono_literals;
using testing::ElementsAre;

// L is the entity the tests make local on both connections; Party is some other entity, whose
// updates must be ignored.
constexpr std::uint64_t L = 0x0010000000000001ULL;
constexpr std::uint64_t Party = 0x0010000000000002ULL;
const mabimsg::ConnInfo kConn{1, "10.0.0.1:11020"};
const mabimsg::ConnInfo kOther{2, "10.0.0.2:11020"};

// Collects log lines under a mutex, since with the tick task running, lines arrive from another
// thread.
class Lines {
 public:
  void Add(std::string_view l) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(l);
    cv_.notify_all();
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    // Waits up to 10 s for at least n lines, so a stalled tick task fails the test instead of
    // hanging it.
    return cv_.wait_for(lk, 10s, [&] { return lines_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class BuffmonMonitorTest : public testing::Test {
 protected:
  // Both connections are identified with L before any monitor exists, so buff updates for L count
  // as local on either connection.
  BuffmonMonitorTest() : players_(localplayer::New()) {
    identify(kConn);
    identify(kOther);
  }

  std::unique_ptr<Monitor> make(bool ticker = false) {
    Monitor::Options o;
    o.printf = [this](std::string_view l) { lines_.Add(l); };
    o.clock = &clock_;
    o.startTicker = ticker;
    // played_ is touched without a lock, so it is only read in tests where Tick runs on the test
    // thread.
    return std::make_unique<Monitor>([this](std::int32_t id) { played_.push_back(id); }, players_, o);
  }

  void identify(const mabimsg::ConnInfo& c) { send(*players_, c, {gt::ChannelLoginR(L)}); }
  void send(mabimsg::Handler& h, const mabimsg::ConnInfo& c, std::vector<gt::Message> msgs) {
    std::vector<mabimsg::PacketNode> nodes;
    for (const auto& m : msgs) {
      auto bytes = m.Encode();
      auto ns = mabimsg::DiscoverPacketNodes(bytes, mabimsg::PeerToClient, {0, bytes.size()}, 0, nextID_);
      nodes.insert(nodes.end(), ns.begin(), ns.end());
    }
    // The batch is stamped with the fake wall clock, while OnPackets anchors it on the fake steady
    // clock.
    h.OnPackets(c, clock_.Now(), nodes);
  }
  void buff(Monitor& m, std::int32_t cond, bool active, const std::string& params,
            const mabimsg::ConnInfo& c = kConn, std::uint64_t who = L) {
    send(m, c, {gt::ConditionUpdate(who, cond, active, params)});
  }
  // Steps the clock a second at a time, ticking as the tick task would.
  void run(Monitor& m, std::chrono::seconds d) {
    for (auto s = 0s; s < d; s += 1s) {
      clock_.Advance(1s);
      m.Tick(clock_.Steady());
    }
  }

  base::FakeClock clock_;
  std::uint64_t nextID_ = 0;
  std::shared_ptr<localplayer::Tracker> players_;
  Lines lines_;
  std::vector<std::int32_t> played_;
};

TEST_F(BuffmonMonitorTest, VivaceAlertsOnce30sBeforeItsEnd) {
  auto m = make();
  // 600000 ms is 10 min, so willAlertAt is 9m30s after the anchor: nothing fires at 9m29s, the
  // alert fires at 9m30s, and nothing follows.
  buff(*m, 192, true, "SDUR:600000");
  EXPECT_THAT(lines_.Take(), ElementsAre("buffmon: Vivace active, expires in 10m0s"));
  run(*m, 9min + 29s);
  EXPECT_TRUE(lines_.Take().empty());
  EXPECT_TRUE(played_.empty());
  run(*m, 1s);
  EXPECT_THAT(lines_.Take(), ElementsAre("buffmon: Vivace expires in 30s"));
  EXPECT_THAT(played_, ElementsAre(192));
  run(*m, 40s);
  EXPECT_TRUE(lines_.Take().empty());
  EXPECT_THAT(played_, ElementsAre(192));
}

TEST_F(BuffmonMonitorTest, MutedAlertIsLoggedNotPlayed) {
  auto m = make();
  EXPECT_TRUE(m->AlertsEnabled());
  m->SetAlertsEnabled(false);
  EXPECT_FALSE(m->AlertsEnabled());
  // 31 s minus the 30 s lead gives an alert after one tick, which is logged as muted instead of
  // played.
  buff(*m, 193, true, "SDUR:31000");
  run(*m, 1s);
  EXPECT_THAT(lines_.Take(), ElementsAre("buffmon: March Song active, expires in 31s",
                                         "buffmon: March Song expires in 30s", "buffmon: March Song alert muted"));
  EXPECT_TRUE(played_.empty());
  m->SetAlertsEnabled(true);
  // The renewal writes a fresh entry already inside the lead time, so the next tick plays it now
  // that alerts are on.
  buff(*m, 193, true, "SDUR:20000");
  run(*m, 1s);
  EXPECT_THAT(played_, ElementsAre(193));
}

TEST_F(BuffmonMonitorTest, RenewalRearmsAndShortBuffsAlertAtTheNextTick) {
  auto m = make();
  // 20 s is shorter than the lead, so the first tick alerts with 19 s left.
  buff(*m, 192, true, "SDUR:20000");
  run(*m, 1s);
  EXPECT_THAT(lines_.Take(), ElementsAre("buffmon: Vivace active, expires in 20s", "buffmon: Vivace expires in 19s"));
  // The new entry alerts at 100 s minus 30 s = 70 s: after 69 s only the earlier alert is
  // recorded, and the 70th second adds the second one.
  buff(*m, 192, true, "SDUR:100000");  // renewed after its alert
  run(*m, 69s);
  EXPECT_THAT(played_, ElementsAre(192));
  run(*m, 1s);
  EXPECT_THAT(played_, ElementsAre(192, 192));
  // An active report without a usable duration keeps the entry as it was.
  buff(*m, 192, true, "SDUR:junk");
  EXPECT_THAT(lines_.Take(), ElementsAre("buffmon: Vivace active, expires in 1m40s", "buffmon: Vivace expires in 30s",
                                         "buffmon: Vivace active, expires in 30s"));
}

// Removal before the alert time means nothing plays. Removing 680, never seen active, still logs
// "removed", since that log does not depend on an entry existing.
TEST_F(BuffmonMonitorTest, RemovalAndUnseenRemoval) {
  auto m = make();
  buff(*m, 192, true, "SDUR:600000");
  buff(*m, 192, false, "");
  buff(*m, 680, false, "");
  run(*m, 10min);
  EXPECT_THAT(lines_.Take(), ElementsAre("buffmon: Vivace active, expires in 10m0s", "buffmon: Vivace removed",
                                         "buffmon: Battlefield Overture removed"));
  EXPECT_TRUE(played_.empty());
}

TEST_F(BuffmonMonitorTest, UntrackedConditionsAreLoggedOncePerLife) {
  auto m = make();
  // 1124 has no clip, so it is logged once. The report at 10 s is suppressed because the first one
  // runs to 60 s. The one at 70 s is past that end and logs again.
  buff(*m, 1124, true, "SDUR:60000");
  run(*m, 10s);
  buff(*m, 1124, true, "SDUR:60000");
  run(*m, 60s);
  buff(*m, 1124, true, "SDUR:60000");
  // 9999 has no timer, so its record never ends; the report after an hour stays silent.
  buff(*m, 9999, true, "");
  run(*m, 1h);
  buff(*m, 9999, true, "");
  // Only the first removal finds a record and logs; the second is silent.
  buff(*m, 9999, false, "");
  buff(*m, 9999, false, "");
  // 514 is not in the table, so it is handled as untracked even though its neighbours 511 to 515
  // have clips.
  buff(*m, 514, true, "SDUR:1000");
  EXPECT_THAT(lines_.Take(), ElementsAre("buffmon: untracked condition id=1124 active, duration=1m0s",
                                         "buffmon: untracked condition id=1124 active, duration=1m0s",
                                         "buffmon: untracked condition id=9999 active, no timer",
                                         "buffmon: untracked condition id=9999 removed",
                                         "buffmon: untracked condition id=514 active, duration=1s"));
  EXPECT_TRUE(played_.empty());
}

TEST_F(BuffmonMonitorTest, OtherEntitiesAndUnidentifiedConnectionsAreIgnored) {
  auto m = make();
  // The first update is for Party, not L. The second comes on connection 9, which was never
  // identified, so it has no local player.
  buff(*m, 192, true, "SDUR:20000", kConn, Party);
  buff(*m, 192, true, "SDUR:20000", {9, "10.0.0.9:1"});
  run(*m, 30s);
  EXPECT_TRUE(lines_.Take().empty());
  EXPECT_TRUE(played_.empty());
}

TEST_F(BuffmonMonitorTest, ClosedConnectionTakesItsBuffsAlong) {
  auto m = make();
  buff(*m, 192, true, "SDUR:60000");
  // Only kConn is closed, so kOther's 60 s buff still alerts when its 30 s lead is reached.
  buff(*m, 192, true, "SDUR:60000", kOther);
  buff(*m, 1124, true, "");
  m->OnConnClosed(kConn);
  buff(*m, 1124, true, "");  // its untracked record went too: logged again
  run(*m, 30s);
  EXPECT_THAT(played_, ElementsAre(192));
  auto lines = lines_.Take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "buffmon: untracked condition id=1124 active, no timer"), 2);
}

TEST_F(BuffmonMonitorTest, FateweaverAspectsAlertSeparately) {
  auto m = make();
  // 40 s and 42 s buffs alert at 10 s and 12 s: separate ids give separate tracker keys.
  buff(*m, 511, true, "SDUR:40000");
  buff(*m, 512, true, "SDUR:42000");
  run(*m, 12s);
  std::sort(played_.begin(), played_.end());
  EXPECT_THAT(played_, ElementsAre(511, 512));
}

TEST_F(BuffmonMonitorTest, TickTaskRunsOnTheSteadyClock) {
  auto m = make(/*ticker=*/true);
  // The end is stated as game-clock instants; the entry then runs on steady
  // time whatever the wall clock does afterwards.
  buff(*m, 192, true, "SDUR:40000");
  // Waiting for the first line ensures OnPackets has anchored the buff before the clock moves.
  ASSERT_TRUE(lines_.WaitFor(1));
  // Only the wall clock moves, so the steady-based entry is unaffected.
  clock_.SetWall(clock_.Now() + 1h);  // forward: must not fire early
  // Each Advance waits until the tick task sleeps, so every simulated second is seen by exactly
  // one SleepUntil.
  clock_.WaitForSleepers(1);
  clock_.Advance(1s);
  clock_.SetWall(clock_.Now() - 3h);  // backward: must not lose it
  for (int i = 0; i < 9; ++i) {
    clock_.WaitForSleepers(1);
    clock_.Advance(1s);
  }
  ASSERT_TRUE(lines_.WaitFor(2));
  auto lines = lines_.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "buffmon: Vivace active, expires in 40s");
  EXPECT_THAT(lines[1], testing::AnyOf("buffmon: Vivace expires in 30s", "buffmon: Vivace expires in 31s"));
  m.reset();  // stops and joins the tick task
  // With the task joined, nothing is left sleeping on the fake clock.
  EXPECT_EQ(clock_.Sleepers(), 0);
}

TEST(BuffmonRoundToSecond, HalvesAwayFromZero) {
  struct Case {
    std::chrono::nanoseconds in, want;
  } cases[] = {{1499ms, 1s}, {1500ms, 2s}, {-1500ms, -2s}, {-1499ms, -1s}, {0ms, 0s}, {29999ms, 30s}, {-3s, -3s}};
  for (const auto& c : cases) EXPECT_EQ(roundToSecond(c.in), c.want) << c.in.count();
  // The rounded values are also checked through the project's "%s" duration formatting: -3200ms
  // prints as -3s, and 3605400ms, which is 1h0m5.4s, prints as 1h0m5s.
  EXPECT_EQ(base::Sprintf("%s", roundToSecond(-3200ms)), "-3s");
  EXPECT_EQ(base::Sprintf("%s", roundToSecond(3605400ms)), "1h0m5s");
}

}  // namespace
}  // namespace tarvosel::buffmon
