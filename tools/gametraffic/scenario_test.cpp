// The scenarios are only worth replaying if the real handlers accept what
// they carry: run both connections through the observer with the local
// player, target health and buff extraction and check what they learnt.
#include "tools/gametraffic/scenario.h"

#include <gtest/gtest.h>

#include <functional>

#include <condition_variable>
#include <mutex>

#include "internal/base/log.h"
#include "internal/buffmon/events.h"
#include "internal/localplayer/tracker.h"
#include "internal/mabimsg/tap.h"
#include "internal/targethealth/tracker.h"
#include "tools/gametraffic/session.h"

namespace tarvosel::gametraffic {
namespace {

using namespace std::chrono_literals;

class quietLog : public base::LogSink {
 public:
  void WriteLine(std::string_view) override {}
};

// Collects what the target-health tracker publishes.
struct snapshots {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<targethealth::Snapshot> all;
  std::function<void(const targethealth::Snapshot&)> publisher() {
    return [this](const targethealth::Snapshot& s) {
      std::lock_guard lk(mu);
      all.push_back(s);
      cv.notify_all();
    };
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return all.size() >= n; });
  }
};

// Collects buff events and waits for connection ends.
class buffs : public mabimsg::Handler {
 public:
  void OnConnClosed(const mabimsg::ConnInfo&) override {
    std::lock_guard lk(mu_);
    ++closed_;
    cv_.notify_all();
  }
  void OnPackets(const mabimsg::ConnInfo&, base::WallTime observed,
                 const std::vector<mabimsg::PacketNode>& nodes) override {
    auto evs = buffmon::Extract(observed, nodes);
    std::lock_guard lk(mu_);
    events_.insert(events_.end(), evs.begin(), evs.end());
    if (!nodes.empty() && nodes.front().StreamDirection == mabimsg::PeerToClient) ++serverBatches_;
    cv_.notify_all();
  }
  // Waits until n of the server's batches (one a frame) have been handled;
  // the client's frames go to the handlers in their own order, before or
  // after them.
  bool WaitServerBatches(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return serverBatches_ >= n; });
  }
  std::vector<buffmon::BuffEvent> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<buffmon::BuffEvent> WaitClosed(int n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return closed_ >= n; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int closed_ = 0;
  int serverBatches_ = 0;
  std::vector<buffmon::BuffEvent> events_;
};

TEST(GameTrafficScenario, HandlersLearnWhatTheStreamsSay) {
  base::SetLogSink(std::make_shared<quietLog>());
  base::FakeClock clock;
  auto players = localplayer::New();
  snapshots snaps;
  auto health = std::make_shared<targethealth::Tracker>(players, snaps.publisher(), clock);
  auto buffEvents = std::make_shared<buffs>();
  auto t = mabimsg::NewTap({players, health, buffEvents}, clock);

  std::vector<std::unique_ptr<tap::Conn>> conns;
  std::uint64_t seed = 11;
  for (const Stream& s : {LoginScenario(), ChannelScenario()}) {
    auto c = t->NewConn(s.dest);
    for (auto piece : RandomChunks(s.clientToServer, seed++, 13)) ASSERT_TRUE(c->ClientToServer().Write(piece));
    for (auto piece : RandomChunks(s.serverToClient, seed++, 13)) ASSERT_TRUE(c->ServerToClient().Write(piece));
    conns.push_back(std::move(c));
  }
  // The login's close queues behind every batch of both connections.
  ASSERT_TRUE(conns[0]->Close());
  buffEvents->WaitClosed(1);
  EXPECT_EQ(players->Current(), (localplayer::Info{scenario::kLocalCharacter, scenario::kLocalName}));
  ASSERT_TRUE(conns[1]->Close());
  auto evs = buffEvents->WaitClosed(2);
  // Closing the channel forgets its local character.
  EXPECT_EQ(players->Current(), std::nullopt);

  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].EntityID, scenario::kLocalCharacter);
  EXPECT_EQ(evs[0].ConditionID, scenario::kConditionVivace);
  EXPECT_TRUE(evs[0].Active);
  EXPECT_EQ(evs[0].Duration, 60s);
  EXPECT_TRUE(evs[0].ExpiresAt.has_value());
  EXPECT_EQ(evs[1].ConditionID, scenario::kConditionMarch);
  EXPECT_EQ(evs[1].Duration, 45s);
  EXPECT_FALSE(evs[2].Active);

  std::lock_guard lk(snaps.mu);
  using targethealth::Snapshot;
  EXPECT_EQ(snaps.all, (std::vector<Snapshot>{{true, 2, scenario::kWolf, 80, 100},
                                          {true, 2, scenario::kWolf, 40, 100},
                                          {true, 2, scenario::kWolf, 0, 100},
                                          {}}));
  t.reset();
  base::SetLogSink(nullptr);
}

TEST(GameTrafficScenario, LocalCharacterNamedAcrossConnections) {
  base::SetLogSink(std::make_shared<quietLog>());
  auto players = localplayer::New();
  auto closes = std::make_shared<buffs>();
  auto t = mabimsg::NewTap({players, closes});
  auto login = t->NewConn(LoginScenario().dest);
  ASSERT_TRUE(login->ServerToClient().Write(LoginScenario().serverToClient));
  // The channel's server stream up to (not including) its character info:
  // the name must come from the login answer.
  const Stream ch = ChannelScenario();
  auto channel = t->NewConn(ch.dest);
  ASSERT_TRUE(channel->ServerToClient().Write(std::span(ch.serverToClient).first(4 + 39)));
  ASSERT_TRUE(login->Close());
  closes->WaitClosed(1);
  EXPECT_EQ(players->Current(), (localplayer::Info{scenario::kLocalCharacter, scenario::kLocalName}));
  t.reset();
  base::SetLogSink(nullptr);
}

// The demo's timed session must mean to the real handlers what its steps
// say: the local character is named, the wolf's HP is followed from 100 down
// to its death and hidden after the hold, and Vivace is cast for 35 s.
TEST(GameTrafficScenario, FightSessionStepsInOrder) {
  base::SetLogSink(std::make_shared<quietLog>());
  base::FakeClock clock;
  auto players = localplayer::New();
  snapshots snaps;
  auto health = std::make_shared<targethealth::Tracker>(players, snaps.publisher(), clock);
  auto seen = std::make_shared<buffs>();
  auto t = mabimsg::NewTap({players, health, seen}, clock);

  const Session s = FightSession();
  auto c = t->NewConn("203.0.113.7:8000");
  ASSERT_TRUE(c->ClientToServer().Write(s.clientToServer));
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    ASSERT_TRUE(c->ServerToClient().Write(s.steps[i].serverToClient));
    if (i == 0) {
      ASSERT_TRUE(seen->WaitServerBatches(2));  // the channel login and the character info
      EXPECT_EQ(players->Current(), (localplayer::Info{scenario::kLocalCharacter, scenario::kLocalName}));
    }
  }
  ASSERT_TRUE(snaps.waitFor(5));
  const auto evs = seen->Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].EntityID, scenario::kLocalCharacter);
  EXPECT_EQ(evs[0].ConditionID, scenario::kConditionVivace);
  EXPECT_TRUE(evs[0].Active);
  EXPECT_EQ(evs[0].Duration, session::kBuffDuration);
  {
    std::lock_guard lk(snaps.mu);
    using targethealth::Snapshot;
    const std::uint64_t conn = 1;
    EXPECT_EQ(snaps.all, (std::vector<Snapshot>{{true, conn, scenario::kWolf, 100, 100},
                                                {true, conn, scenario::kWolf, 75, 100},
                                                {true, conn, scenario::kWolf, 50, 100},
                                                {true, conn, scenario::kWolf, 25, 100},
                                                {true, conn, scenario::kWolf, 0, 100}}));
  }
  // The dead wolf is hidden once the hold has passed.
  clock.Advance(targethealth::deathHold + 1s);
  ASSERT_TRUE(snaps.waitFor(6));
  {
    std::lock_guard lk(snaps.mu);
    EXPECT_FALSE(snaps.all.back().Visible);
  }
  t.reset();
  base::SetLogSink(nullptr);
}

TEST(GameTrafficChunk, Patterns) {
  const Bytes data = {1, 2, 3, 4, 5, 6, 7};
  const std::size_t p1[] = {2, 0, 3};
  auto pieces = Chunk(data, p1);
  std::vector<std::size_t> sizes;
  for (auto p : pieces) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 3, 2}));
  const std::size_t zero[] = {0, 0};
  EXPECT_EQ(Chunk(data, zero).size(), 1u);
  EXPECT_EQ(Chunk(data, {}).size(), 1u);
  std::size_t total = 0;
  for (auto p : RandomChunks(data, 5, 3)) {
    EXPECT_GE(p.size(), 1u);
    EXPECT_LE(p.size(), 3u);
    total += p.size();
  }
  EXPECT_EQ(total, data.size());
}

}  // namespace
}  // namespace tarvosel::gametraffic
