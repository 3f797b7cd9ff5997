/*
 * Drives Tracker with messages encoded by the traffic tool and decoded through
 * DiscoverPacketNodes, checking both its answers and the log lines it writes. The fixture's batch
 * helper turns each message into its own top-level node tree. A single counter numbers nodes
 * across every call of a test, and a scoped capture records Logf output. The tests cover
 * identification, naming and its precedence, the rejection of nested or client-sent messages, and
 * which connection Current picks.
 */
#include "internal/localplayer/tracker.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "tests/support/log_capture.h"
#include "tools/gametraffic/messages.h"

namespace tarvosel::localplayer {
namespace {

using gametraffic::Message;
using mabimsg::ConnInfo;
using mabimsg::PacketNode;

struct LocalPlayerTracker : ::testing::Test {
  // Each message as its own top-level node of the given direction.
  std::vector<PacketNode> batch(const std::vector<Message>& msgs,
                                mabimsg::Direction dir = mabimsg::PeerToClient) {
    std::vector<PacketNode> out;
    for (const auto& m : msgs) {
      // Frame range and stream offset stay zero because the tracker reads only direction, parent
      // flag, opcode and elements.
      auto nodes = mabimsg::DiscoverPacketNodes(m.Encode(), dir, {}, 0, next);
      out.insert(out.end(), nodes.begin(), nodes.end());
    }
    return out;
  }

  test::ScopedLogCapture lines;
  Tracker t;
  // Shared by every batch of a test, so node ids keep rising as they would on one stream.
  std::uint64_t next = 0;
};

// Top 24 bits 0x001000 put kChar and kChar2 in the character range; kPet's 0x001001 is the pet
// range.
constexpr std::uint64_t kChar = 0x0010000000ABCDEFULL;
constexpr std::uint64_t kChar2 = 0x0010000000000002ULL;
constexpr std::uint64_t kPet = 0x0010010000000042ULL;
const ConnInfo conn1{1, "10.0.0.1:11020"};

TEST_F(LocalPlayerTracker, IdentifiesAndNamesInOneBatch) {
  t.OnPackets(conn1, {}, batch({gametraffic::ChannelLoginR(kChar), gametraffic::CharacterInfoR(kChar, "Nao")}));
  // %x prints lowercase hex without a prefix: 0x0010000000ABCDEF becomes 10000000abcdef.
  EXPECT_EQ(lines->Lines(), (std::vector<std::string>{
                              "localplayer: character 10000000abcdef identified on 10.0.0.1:11020",
                              "localplayer: watching \"Nao\" (10000000abcdef)"}));
  EXPECT_EQ(t.Local(1), (Info{kChar, "Nao"}));
  EXPECT_EQ(t.Local(2), std::nullopt);
}

TEST_F(LocalPlayerTracker, NameFromTheGameIsQuotedInTheLog) {
  // The explicit length 12 keeps the embedded NUL: 3 + 1 + 3 + 2 + 1 + 1 + 1 bytes.
  const std::string name("Nao\x1b[2J\r\n\0x\xff", 12);
  t.OnPackets(conn1, {}, batch({gametraffic::ChannelLoginR(kChar), gametraffic::CharacterInfoR(kChar, name)}));
  ASSERT_EQ(lines->Lines().size(), 2u);
  // Only the log line is escaped; the stored Info holds the raw bytes.
  EXPECT_EQ(lines->At(1), "localplayer: watching \"Nao\\x1b[2J\\r\\n\\x00x\\xff\" (10000000abcdef)");
  EXPECT_EQ(t.Local(1), (Info{kChar, name}));  // kept as the game sent it
}

// Each case fails one check of channelLoginCharacter: byte not 1, pet range, fewer than two
// elements, or an int where a long is needed.
TEST_F(LocalPlayerTracker, ChannelLoginThatIdentifiesNothing) {
  struct Case {
    const char* name;
    Message m;
  } cases[] = {
      {"byte 0", gametraffic::ChannelLoginR(kChar, 0)},
      {"pet id", gametraffic::ChannelLoginR(kPet)},
      {"one element", Message(gametraffic::opChannelLoginR, kChar).Byte(1)},
      {"int, not long", Message(gametraffic::opChannelLoginR, kChar).Byte(1).Int(5)},
  };
  for (const auto& c : cases) {
    t.OnPackets(conn1, {}, batch({c.m}));
    EXPECT_EQ(t.Local(1), std::nullopt) << c.name;
  }
  // A later qualifying message in the same batch still identifies.
  t.OnPackets(conn1, {}, batch({gametraffic::ChannelLoginR(kPet), gametraffic::ChannelLoginR(kChar)}));
  EXPECT_EQ(t.Local(1), (Info{kChar, ""}));
}

TEST_F(LocalPlayerTracker, LoginNamesAndTheirPrecedence) {
  const ConnInfo login{1, "10.0.0.1:11000"};
  // A login answer stores names but identifies nothing, so no line is logged.
  t.OnPackets(login, {}, batch({gametraffic::LoginR(9, {{kChar, "First"}, {kPet, "Pup"}})}));
  // A second login answer does not rename.
  t.OnPackets(login, {}, batch({gametraffic::LoginR(9, {{kChar, "Second"}})}));
  EXPECT_TRUE(lines->Lines().empty());

  // A later connection is named in the batch that identifies it, with no
  // character info message.
  const ConnInfo channel{2, "10.0.0.1:11020"};
  // No character info arrives, so the name comes from the table filled on connection 1.
  t.OnPackets(channel, {}, batch({gametraffic::ChannelLoginR(kChar)}));
  EXPECT_EQ(t.Local(2), (Info{kChar, "First"}));
  EXPECT_EQ(lines->Lines().back(), "localplayer: watching \"First\" (10000000abcdef)");

  // Character info replaces a login name for an unnamed connection.
  const ConnInfo channel2{3, "10.0.0.1:11021"};
  t.OnPackets(channel2, {}, batch({gametraffic::ChannelLoginR(kChar2)}));
  // Connection 3 is not named here: naming happens only in a batch for that connection.
  t.OnPackets(login, {}, batch({gametraffic::LoginR(9, {{kChar2, "Old"}})}));
  // Character info overwrites the stored "Old" before the name lookup, so "New" wins.
  t.OnPackets(channel2, {}, batch({gametraffic::CharacterInfoR(kChar2, "New")}));
  EXPECT_EQ(t.Local(3), (Info{kChar2, "New"}));
  EXPECT_EQ(lines->Lines().back(), "localplayer: watching \"New\" (10000000000002)");
}

TEST_F(LocalPlayerTracker, OnlyTopLevelServerMessages) {
  // From the client: ignored.
  t.OnPackets(conn1, {}, batch({gametraffic::ChannelLoginR(kChar)}, mabimsg::ClientToPeer));
  EXPECT_EQ(t.Local(1), std::nullopt);
  // Nested in another message: ignored.
  t.OnPackets(conn1, {}, batch({Message(9999, 0).Bin(gametraffic::ChannelLoginR(kChar))}));
  EXPECT_EQ(t.Local(1), std::nullopt);
  EXPECT_TRUE(lines->Lines().empty());
}

TEST_F(LocalPlayerTracker, NameStaysOnceKnownAndNotIdentifiedTwice) {
  t.OnPackets(conn1, {}, batch({gametraffic::ChannelLoginR(kChar)}));
  // Character info for another entity does not name ours.
  t.OnPackets(conn1, {}, batch({gametraffic::CharacterInfoR(kChar2, "Other")}));
  EXPECT_EQ(t.Local(1), (Info{kChar, ""}));
  // The second channel login names kChar2, but the connection is already identified, so it is
  // ignored.
  t.OnPackets(conn1, {}, batch({gametraffic::CharacterInfoR(kChar, "Mine"), gametraffic::ChannelLoginR(kChar2)}));
  t.OnPackets(conn1, {}, batch({gametraffic::CharacterInfoR(kChar, "Renamed")}));
  EXPECT_EQ(t.Local(1), (Info{kChar, "Mine"}));
  // Only the identification line and the first naming line were logged.
  EXPECT_EQ(lines->Lines().size(), 2u);
}

TEST_F(LocalPlayerTracker, CurrentIsTheHighestOpenConnection) {
  EXPECT_EQ(t.Current(), std::nullopt);
  t.OnPackets({5, "b"}, {}, batch({gametraffic::ChannelLoginR(kChar2)}));
  // Connection 3 is added after 5, but Current still picks 5, the higher ID.
  t.OnPackets({3, "a"}, {}, batch({gametraffic::ChannelLoginR(kChar)}));
  EXPECT_EQ(t.Current(), (Info{kChar2, ""}));
  t.OnConnClosed({5, "b"});
  EXPECT_EQ(t.Current(), (Info{kChar, ""}));
  t.OnConnClosed({3, "a"});
  EXPECT_EQ(t.Current(), std::nullopt);
}

TEST(LocalPlayerIDRanges, CharacterAndPet) {
  EXPECT_TRUE(IsCharacter(0x0010000000000001ULL));
  EXPECT_FALSE(IsCharacter(0x0010010000000001ULL));
  EXPECT_TRUE(IsPet(0x00100100000000FFULL));
  // Top 24 bits 0x0010F0 match neither range.
  EXPECT_FALSE(IsPet(0x0010F00000000001ULL));
}

}  // namespace
}  // namespace tarvosel::localplayer
