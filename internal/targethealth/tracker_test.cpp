/*
 * Tests drive the target-health Tracker with encoded server messages and check the exact list of
 * snapshots it publishes through its callback. The fixture builds a fake clock, a local-player
 * tracker and the Tracker under test. It logs the local character in on both connections first.
 * Each batch is encoded, split into packet nodes and handed to a handler in one OnPackets call.
 * Published records every snapshot under a mutex, so a test can wait for the one the timer thread
 * publishes when a held target is dropped.
 */
#include "internal/targethealth/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "tools/gametraffic/messages.h"

namespace tarvosel::targethealth {

// Lets gtest print a Snapshot in failure messages from EXPECT_EQ and ElementsAre; the entity id
// goes out in hex and std::dec restores decimal for the HP values after it.
void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << "{visible=" << s.Visible << " conn=" << s.ConnectionID << " entity=" << std::hex << s.EntityID
      << std::dec << " hp=" << s.CurrentHP << "/" << s.MaximumHP << "}";
}

namespace {

namespace gt = gametraffic;
using namespace std::chrono_literals;

constexpr std::uint64_t L = 0x0010000000000001ULL;  // the local character
constexpr std::uint64_t A = 0x0010F00000000001ULL;
constexpr std::uint64_t B = 0x0010F00000000002ULL;
constexpr std::uint64_t C = 0x0010F00000000003ULL;

// Published snapshots carry these ids (1 or 2) as their connection, as
// TargetMovesAcrossConnections checks.
const mabimsg::ConnInfo kConn{1, "10.0.0.1:11020"};
const mabimsg::ConnInfo kOther{2, "10.0.0.2:11020"};

// Every snapshot the tracker publishes, with a way to wait for the timer's.
class Published {
 public:
  // Serves as the tracker's publish callback, possibly from the timer thread; notify_all wakes any
  // WaitFor blocked on the count.
  void operator()(const Snapshot& s) {
    std::lock_guard lk(mu_);
    all_.push_back(s);
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so callers can read it while the timer thread appends.
  std::vector<Snapshot> All() const {
    std::lock_guard lk(mu_);
    return all_;
  }
  std::size_t Count() const { return All().size(); }
  // Real-time bound only against a hang; the fake clock decides when.
  bool WaitFor(std::size_t n) const {
    std::unique_lock lk(mu_);
    // The predicate is checked before sleeping, so a count already reached returns true at once;
    // false means 10 s passed without it.
    return cv_.wait_for(lk, 10s, [&] { return all_.size() >= n; });
  }
  // Call only after something was published: back() of an empty list is undefined.
  Snapshot Last() const { return All().back(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Snapshot> all_;
};

// Field order is visible, connection, entity, current, maximum, as PrintTo prints them.
Snapshot shown(std::uint64_t conn, std::uint64_t entity, double cur, double max) {
  return Snapshot{true, conn, entity, cur, max};
}

class TargetHealthTrackerTest : public testing::Test {
 protected:
  // Members are built in declaration order, so clock_ and published_ exist before tracker_ and are
  // destroyed after it; the lambda reaches published_ through this.
  TargetHealthTrackerTest()
      : players_(localplayer::New()),
        tracker_(std::make_unique<Tracker>(players_, [this](const Snapshot& s) { published_(s); }, clock_)) {
    // Logs L in on both connections through the player tracker itself, so L's hits count as the
    // player's own; without this, hits select nothing, as CombatBeforeIdentificationIsIgnored
    // shows.
    batch(kConn, {gt::ChannelLoginR(L)}, *players_);
    batch(kOther, {gt::ChannelLoginR(L)}, *players_);
  }

  // One batch from the server: the messages' nodes, ids counted per test.
  void batch(const mabimsg::ConnInfo& conn, std::vector<gt::Message> msgs) { batch(conn, std::move(msgs), *tracker_); }
  // All messages' nodes go to the handler in one OnPackets call, stamped with the fake clock's
  // current time.
  void batch(const mabimsg::ConnInfo& conn, std::vector<gt::Message> msgs, mabimsg::Handler& h,
             mabimsg::Direction dir = mabimsg::PeerToClient) {
    std::vector<mabimsg::PacketNode> nodes;
    for (const auto& m : msgs) {
      auto bytes = m.Encode();
      // The range covers the whole encoded message from offset 0, and nextID_ supplies the node
      // ids.
      auto ns = mabimsg::DiscoverPacketNodes(bytes, dir, {0, bytes.size()}, 0, nextID_);
      nodes.insert(nodes.end(), ns.begin(), ns.end());
    }
    h.OnPackets(conn, clock_.Now(), nodes);
  }

  // The shown maximum is base plus modifier: appear(A, 100, 90, 10) is expected as 100/100.
  void appear(std::uint64_t id, float cur, float base, float mod = 0, const mabimsg::ConnInfo& c = kConn) {
    batch(c, {gt::EntityAppears({.entityID = id, .current = cur, .base = base, .modifier = mod})});
  }
  void hit(std::vector<gt::CombatAction> acts, const mabimsg::ConnInfo& c = kConn) {
    batch(c, {gt::CombatActionPack(9, acts)});
  }
  // An action of victim hit by attacker, with no attacker record.
  static gt::CombatAction by(std::uint64_t attacker, std::uint64_t victim) {
    return {.creature = victim, .attacker = attacker};
  }

  base::FakeClock clock_;
  std::uint64_t nextID_ = 0;
  Published published_;
  std::shared_ptr<localplayer::Tracker> players_;
  std::unique_ptr<Tracker> tracker_;
};

TEST_F(TargetHealthTrackerTest, FightIsShownThenHeldAtZeroAndHidden) {
  // Appearing alone selects nothing; the first snapshot will read 100 over 90 + 10 = 100.
  appear(A, 100, 90, 10);
  EXPECT_EQ(published_.Count(), 0u);  // nothing selected yet
  // L hitting A makes A the target and publishes its values at once.
  hit({by(L, A)});
  batch(kConn, {gt::StatUpdate(A, {{28, 70}})});
  batch(kConn, {gt::StatUpdate(A, {{28, 35}})});
  batch(kConn, {gt::StatUpdate(A, {{28, 35}})});  // unchanged: not published again
  // Death publishes the current value as zero and starts a two-second hold.
  batch(kConn, {gt::EntityDead(A)});
  EXPECT_THAT(published_.All(), testing::ElementsAre(shown(1, A, 100, 100), shown(1, A, 70, 100),
                                                     shown(1, A, 35, 100), shown(1, A, 0, 100)));
  // 1900 ms into the hold, A is still shown.
  clock_.Advance(1900ms);
  batch(kConn, {gt::EntityDead(A)});  // a second death message does not move the deadline
  EXPECT_EQ(published_.Count(), 4u);
  // At 2000 ms after the first death the timer publishes the empty snapshot on its own thread, so
  // the test waits for the fifth.
  clock_.Advance(100ms);
  ASSERT_TRUE(published_.WaitFor(5));
  EXPECT_EQ(published_.Last(), Snapshot{});
  // Once dropped, A is no longer the target and its updates publish nothing.
  clock_.Advance(10s);
  batch(kConn, {gt::StatUpdate(A, {{28, 0}})});
  EXPECT_EQ(published_.Count(), 5u);
}

TEST_F(TargetHealthTrackerTest, ZeroHPStatHoldsTwoSecondsFromTheFirst) {
  appear(A, 50, 100);
  hit({by(L, A)});
  // A zero current value starts the same hold as a death.
  batch(kConn, {gt::StatUpdate(A, {{28, 0}})});
  EXPECT_EQ(published_.Last(), shown(1, A, 0, 100));
  clock_.Advance(1s);
  // This second zero does not restart the hold; the drop still comes 2 s after the first zero, at
  // 1 s + 999 ms + 1 ms.
  batch(kConn, {gt::StatUpdate(A, {{28, 0}})});
  clock_.Advance(999ms);
  EXPECT_EQ(published_.Last(), shown(1, A, 0, 100));
  clock_.Advance(1ms);
  ASSERT_TRUE(published_.WaitFor(3));
  EXPECT_EQ(published_.Last(), Snapshot{});
  // Exactly three: the repeated zero published nothing.
  EXPECT_EQ(published_.Count(), 3u);
}

TEST_F(TargetHealthTrackerTest, RevivalBeforeTheDeadlineKeepsTheTarget) {
  appear(A, 50, 100);
  hit({by(L, A)});
  batch(kConn, {gt::EntityDead(A)});
  clock_.Advance(1s);
  // A positive value within the hold cancels it; 120 is shown over a maximum of 100 without
  // clamping.
  batch(kConn, {gt::StatUpdate(A, {{28, 120}})});
  // Five seconds runs far past the old deadline, yet the next update still publishes, so no drop
  // was pending.
  clock_.Advance(5s);
  // The last expected snapshot shows this update moving the maximum to 150 while the current value
  // stays 120.
  batch(kConn, {gt::StatUpdate(A, {{30, 150}})});
  EXPECT_THAT(published_.All(), testing::ElementsAre(shown(1, A, 50, 100), shown(1, A, 0, 100),
                                                     shown(1, A, 120, 100), shown(1, A, 120, 150)));
}

TEST_F(TargetHealthTrackerTest, AppearanceAtZeroKeepsTheDeadlineAndPositiveClearsIt) {
  appear(A, 50, 100);
  hit({by(L, A)});
  batch(kConn, {gt::EntityDead(A)});
  appear(A, 0, 100);  // still dead: the hold runs on
  // Two seconds from the death, not from the re-appearance, the timer drops A.
  clock_.Advance(2s);
  ASSERT_TRUE(published_.WaitFor(3));
  EXPECT_EQ(published_.Last(), Snapshot{});

  // B becomes the target before its values are known.
  hit({by(L, B)});
  appear(B, 10, 100);
  batch(kConn, {gt::EntityDead(B)});
  // A positive value on re-appearance clears B's hold, so five seconds later B is still the
  // target.
  appear(B, 50, 100);
  clock_.Advance(5s);
  batch(kConn, {gt::StatUpdate(B, {{28, 40}})});
  EXPECT_EQ(published_.Last(), shown(1, B, 40, 100));
}

TEST_F(TargetHealthTrackerTest, WallClockChangeNeitherFiresNorDelaysTheHold) {
  appear(A, 50, 100);
  hit({by(L, A)});
  batch(kConn, {gt::EntityDead(A)});
  // Only the wall reading jumps, an hour forward and then three back; the hold follows Advance, so
  // it neither fires early nor late.
  clock_.SetWall(clock_.Now() + 1h);
  batch(kConn, {gt::StatUpdate(A, {{31, 0}})});  // a later batch with a far later stamp
  clock_.SetWall(clock_.Now() - 3h);
  EXPECT_EQ(published_.Last(), shown(1, A, 0, 100));
  clock_.Advance(2s);
  ASSERT_TRUE(published_.WaitFor(3));
  EXPECT_EQ(published_.Last(), Snapshot{});
}

TEST_F(TargetHealthTrackerTest, TargetSelectionRule) {
  // The cases pin the rule: L's intended target wins if L also hit it, else the last creature L
  // hit; a later zero intent keeps the earlier one; another attacker's intent is ignored; hits on
  // L, or by L on itself, select nothing.
  struct Case {
    const char* name;
    std::vector<gt::CombatAction> pack;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"intended among those hit", {{.attackerAction = true, .creature = L, .intendedTarget = A}, by(L, A), by(L, B)}, A},
      {"no attacker record: the last hit", {by(L, A), by(L, B)}, B},
      {"intended not hit", {{.attackerAction = true, .creature = L, .intendedTarget = C}, by(L, A), by(L, B)}, B},
      {"a later zero intent does not clear",
       {{.attackerAction = true, .creature = L, .intendedTarget = A},
        {.attackerAction = true, .creature = L, .intendedTarget = 0}, by(L, A), by(L, B)},
       A},
      {"someone else's intent", {{.attackerAction = true, .creature = C, .intendedTarget = A}, by(L, A), by(L, B)}, B},
      {"L only hit", {by(A, L)}, std::nullopt},
      {"L hit only itself", {by(L, L)}, std::nullopt},
      {"others fighting", {by(A, B)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tracker per case, so no target carries over; players_ is shared and already logged
    // in.
    Published pub;
    Tracker t(players_, [&](const Snapshot& s) { pub(s); }, clock_);
    // A, B and C all at 1/10, so a selection shows as exactly one 1/10 snapshot.
    for (auto id : {A, B, C}) batch(kConn, {gt::EntityAppears({.entityID = id, .current = 1, .base = 10})}, t);
    batch(kConn, {gt::CombatActionPack(9, c.pack)}, t);
    if (c.want) {
      EXPECT_THAT(pub.All(), testing::ElementsAre(shown(1, *c.want, 1, 10)));
    } else {
      EXPECT_EQ(pub.Count(), 0u);
    }
  }
}

TEST_F(TargetHealthTrackerTest, CombatBeforeIdentificationIsIgnored) {
  // Connection 7 never saw the login, so L is unknown there and its hit selects nothing.
  mabimsg::ConnInfo fresh{7, "10.0.0.7:11020"};
  appear(A, 1, 10, 0, fresh);
  hit({by(L, A)}, fresh);
  EXPECT_EQ(published_.Count(), 0u);
  // With no player tracker at all, the same hit also selects nothing.
  Tracker noPlayers(nullptr, [&](const Snapshot& s) { published_(s); }, clock_);
  batch(kConn, {gt::EntityAppears({.entityID = A, .current = 1, .base = 10})}, noPlayers);
  batch(kConn, {gt::CombatActionPack(9, {by(L, A)})}, noPlayers);
  EXPECT_EQ(published_.Count(), 0u);
}

TEST_F(TargetHealthTrackerTest, VisibleOnlyWithAllThreeValuesAndAPositiveMaximum) {
  hit({by(L, A)});  // no life yet
  batch(kConn, {gt::StatUpdate(A, {{28, 80}})});
  batch(kConn, {gt::StatUpdate(A, {{30, 100}})});
  // Current and base values alone do not make the target visible.
  EXPECT_EQ(published_.Count(), 0u);
  // 100 + -100 gives a maximum of zero, which is not positive, so nothing is shown.
  batch(kConn, {gt::StatUpdate(A, {{31, -100}})});
  EXPECT_EQ(published_.Count(), 0u);
  // 100 - 50 = 50 is positive, so A shows as 80/50.
  batch(kConn, {gt::StatUpdate(A, {{31, -50}})});
  EXPECT_EQ(published_.Last(), shown(1, A, 80, 50));  // not clamped to the maximum
  // A zero maximum again hides the target with the empty snapshot.
  batch(kConn, {gt::StatUpdate(A, {{31, -100}})});
  EXPECT_EQ(published_.Last(), Snapshot{});
}

TEST_F(TargetHealthTrackerTest, DisappearancesAndClosedConnections) {
  appear(A, 5, 10);
  appear(B, 6, 10);
  hit({by(L, A)});
  // Disappearances of entities other than the target publish nothing.
  batch(kConn, {gt::EntityDisappears(B)});
  batch(kConn, {gt::EntitiesDisappear({C})});
  EXPECT_EQ(published_.Count(), 1u);
  batch(kConn, {gt::EntityDisappears(A)});
  EXPECT_EQ(published_.Last(), Snapshot{});

  appear(B, 6, 10);  // B's disappearance above took its values with it
  hit({by(L, B)});
  EXPECT_EQ(published_.Last(), shown(1, B, 6, 10));
  batch(kConn, {gt::EntitiesDisappear({C, B})});
  EXPECT_EQ(published_.Last(), Snapshot{});

  appear(A, 5, 10);
  hit({by(L, A)});
  // Closing another connection leaves the target on kConn alone.
  tracker_->OnConnClosed(kOther);
  EXPECT_EQ(published_.Last(), shown(1, A, 5, 10));
  tracker_->OnConnClosed(kConn);
  EXPECT_EQ(published_.Last(), Snapshot{});
  // The entity table went with the connection.
  hit({by(L, A)});
  EXPECT_EQ(published_.Last(), Snapshot{});
  // Six in all: A shown and hidden, B shown and hidden, A shown and hidden; the last hit added
  // none.
  EXPECT_EQ(published_.Count(), 6u);
}

TEST_F(TargetHealthTrackerTest, TargetMovesAcrossConnections) {
  appear(A, 5, 10);
  appear(A, 7, 20, 0, kOther);
  // Each connection keeps its own values for A, so the hit on kOther switches to connection 2's
  // 7/20.
  hit({by(L, A)});
  hit({by(L, A)}, kOther);
  EXPECT_THAT(published_.All(), testing::ElementsAre(shown(1, A, 5, 10), shown(2, A, 7, 20)));
}

TEST_F(TargetHealthTrackerTest, BatchAppearancesSeedEveryCreatureEntry) {
  // The leading Short is the entry count of three; each entry is a kind, an Int and a nested
  // appearance.
  gt::Message batchMsg(gt::opEntitiesAppear, 0);
  batchMsg.Short(3)
      .Short(16).Int(0).Bin(gt::EntityAppears({.entityID = A, .current = 3, .base = 30}))
      .Short(5).Int(0).Bin(gt::EntityAppears({.entityID = C, .current = 1, .base = 1}))  // not a creature entry
      .Short(16).Int(0).Bin(gt::EntityAppears({.entityID = B, .current = 4, .base = 40, .withOptionals = true}));
  batch(kConn, {batchMsg});
  hit({by(L, A)});
  hit({by(L, B)});
  hit({by(L, C)});
  // C never got values, so hitting it hides the previous target with the empty snapshot.
  EXPECT_THAT(published_.All(), testing::ElementsAre(shown(1, A, 3, 30), shown(1, B, 4, 40), Snapshot{}));
}

TEST_F(TargetHealthTrackerTest, ClientMessagesAndNestedOnesAreIgnored) {
  // An appearance sent in the client-to-peer direction seeds nothing.
  batch(kConn, {gt::EntityAppears({.entityID = A, .current = 3, .base = 30})}, *tracker_, mabimsg::ClientToPeer);
  // An appearance nested inside another message is not looked into.
  gt::Message holder(999, 0);
  holder.Bin(gt::EntityAppears({.entityID = B, .current = 3, .base = 30}));
  batch(kConn, {holder});
  hit({by(L, A)});
  hit({by(L, B)});
  EXPECT_EQ(published_.Count(), 0u);
}

TEST_F(TargetHealthTrackerTest, TargetDeadBeforeSelectionIsDroppedByTheTimer) {
  appear(A, 5, 10);
  // The hold starts before A is a target.
  batch(kConn, {gt::EntityDead(A)});
  clock_.Advance(3s);
  hit({by(L, A)});  // the deadline has passed: shown, then dropped at once
  // A shows as 0/10, then the timer's empty snapshot follows.
  ASSERT_TRUE(published_.WaitFor(2));
  EXPECT_THAT(published_.All(), testing::ElementsAre(shown(1, A, 0, 10), Snapshot{}));
}

TEST_F(TargetHealthTrackerTest, DestructionStopsAPendingTimer) {
  appear(A, 5, 10);
  hit({by(L, A)});
  batch(kConn, {gt::EntityDead(A)});
  // Waits until the timer thread sleeps on the fake clock, so reset meets a pending hold.
  clock_.WaitForSleepers(1);
  tracker_.reset();  // joins the timer thread while it sleeps
  // Advancing past the deadline after destruction adds nothing to A's two snapshots.
  clock_.Advance(5s);
  EXPECT_EQ(published_.Count(), 2u);
}

}  // namespace
}  // namespace tarvosel::targethealth
