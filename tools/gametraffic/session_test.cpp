// The demo's timed session must mean to the real handlers what its steps
// say: played step by step through the observer, the local character is
// named, the wolf's HP is followed from 100 down to its death, and Vivace
// is cast for 35 s.
#include "tools/gametraffic/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/base/log.h"
#include "internal/buffmon/events.h"
#include "internal/localplayer/tracker.h"
#include "internal/mabimsg/tap.h"
#include "internal/targethealth/tracker.h"
#include "tools/gametraffic/scenario.h"

namespace tarvosel::gametraffic {
namespace {

using namespace std::chrono_literals;

class quietLog : public base::LogSink {
 public:
  void WriteLine(std::string_view) override {}
};

// Counts the batches handled (one a frame) and keeps the buff events.
class steps : public mabimsg::Handler {
 public:
  void OnConnClosed(const mabimsg::ConnInfo&) override {}
  void OnPackets(const mabimsg::ConnInfo&, base::WallTime observed,
                 const std::vector<mabimsg::PacketNode>& nodes) override {
    auto evs = buffmon::Extract(observed, nodes);
    std::lock_guard lk(mu_);
    buffs_.insert(buffs_.end(), evs.begin(), evs.end());
    ++batches_;
    cv_.notify_all();
  }
  void WaitBatches(int n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return batches_ >= n; }));
  }
  std::vector<buffmon::BuffEvent> Buffs() {
    std::lock_guard lk(mu_);
    return buffs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int batches_ = 0;
  std::vector<buffmon::BuffEvent> buffs_;
};

TEST(FightSession, HandlersFollowTheStepsInOrder) {
  base::SetLogSink(std::make_shared<quietLog>());
  base::FakeClock clock;
  auto players = localplayer::New();
  std::mutex snapMu;
  std::condition_variable snapCv;
  std::vector<targethealth::Snapshot> snaps;
  auto health = std::make_shared<targethealth::Tracker>(
      players,
      [&](const targethealth::Snapshot& s) {
        std::lock_guard lk(snapMu);
        snaps.push_back(s);
        snapCv.notify_all();
      },
      clock);
  auto seen = std::make_shared<steps>();
  auto t = mabimsg::NewTap({players, health, seen}, clock);

  const Session s = FightSession();
  auto c = t->NewConn("203.0.113.7:8000");
  ASSERT_TRUE(c->ClientToServer().Write(s.clientToServer));
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    ASSERT_TRUE(c->ServerToClient().Write(s.steps[i].serverToClient));
    if (i == 0) {
      seen->WaitBatches(2);  // the channel login and the character info
      EXPECT_EQ(players->Current(), (localplayer::Info{scenario::kLocalCharacter, scenario::kLocalName}));
    }
  }

  {
    std::unique_lock lk(snapMu);
    ASSERT_TRUE(snapCv.wait_for(lk, 10s, [&] { return snaps.size() == 5; })) << snaps.size();
  }
  const auto buffs = seen->Buffs();
  ASSERT_EQ(buffs.size(), 1u);
  EXPECT_EQ(buffs[0].EntityID, scenario::kLocalCharacter);
  EXPECT_EQ(buffs[0].ConditionID, scenario::kConditionVivace);
  EXPECT_TRUE(buffs[0].Active);
  EXPECT_EQ(buffs[0].Duration, session::kBuffDuration);

  {
    std::lock_guard lk(snapMu);
    using targethealth::Snapshot;
    const std::uint64_t conn = 1;
    EXPECT_EQ(snaps, (std::vector<Snapshot>{{true, conn, scenario::kWolf, 100, 100},
                                            {true, conn, scenario::kWolf, 75, 100},
                                            {true, conn, scenario::kWolf, 50, 100},
                                            {true, conn, scenario::kWolf, 25, 100},
                                            {true, conn, scenario::kWolf, 0, 100}}));
  }
  // The dead wolf is hidden once the hold has passed.
  clock.Advance(targethealth::deathHold + 1s);
  {
    std::unique_lock lk(snapMu);
    ASSERT_TRUE(snapCv.wait_for(lk, 10s, [&] { return snaps.size() == 6; }));
    EXPECT_FALSE(snaps.back().Visible);
  }
  t.reset();
  base::SetLogSink(nullptr);
}

}  // namespace
}  // namespace tarvosel::gametraffic
