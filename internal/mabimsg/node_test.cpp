/*
 * Checks how DiscoverPacketNodes turns one message, and every message found inside its bin
 * elements, into PacketNode records numbered from a caller-held counter. It then checks the
 * helpers that read those records: sortNodesByID, the As* element accessors and Cursor. Messages
 * are built with gametraffic::Message, so each test fixes a tree shape and reads back IDs, parent
 * links, depths and byte ranges. The counter is passed by reference and advanced once per node
 * produced, so its final value shows how many nodes came out.
 */
#include "internal/mabimsg/node.h"

#include <gtest/gtest.h>

#include "tools/gametraffic/builder.h"

namespace tarvosel::mabimsg {
namespace {

using base::Bytes;
using gametraffic::Message;

std::vector<std::uint64_t> ids(const std::vector<PacketNode>& nodes) {
  std::vector<std::uint64_t> out;
  for (const auto& n : nodes) out.push_back(n.NodeID);
  return out;
}

// Five bytes cannot hold even the 12 bytes of opcode and message id, so no node is made and the
// counter keeps its starting value of 3.
TEST(DiscoverPacketNodes, NotAMessage) {
  std::uint64_t next = 3;
  const Bytes junk = {1, 2, 3, 4, 5};
  EXPECT_TRUE(DiscoverPacketNodes(junk, PeerToClient, {0, 11}, 6, next).empty());
  EXPECT_EQ(next, 3u);
}

// The tree is top (Long, Bin first, empty Bin, Bin second), and first holds a string and the
// grandchild. Numbering from 7 in pre-order gives top 7, first 8, grandchild 9 and second 10; when
// the grandchild cannot be parsed it gets no ID and second becomes 9.
TEST(DiscoverPacketNodes, NumbersInPreOrder) {
  struct Case {
    const char* name;
    bool damageGrandchild;
    std::vector<std::uint64_t> wantIDs;
    std::vector<std::uint64_t> wantTopChildren;
    std::vector<std::uint64_t> wantFirstChildNested;
  } cases[] = {
      {"whole tree", false, {7, 8, 9, 10}, {8, 10}, {9}},
      {"grandchild damaged", true, {7, 8, 9}, {8, 9}, {}},
  };
  for (const auto& c : cases) {
    Bytes grandchild = Message(3, 33, HeaderVarInt).Int(3).Encode();
    // With a varint header whose body length and element count take one byte each, the reserved
    // byte sits at 12 + 1 + 1 = 14; a nonzero value there makes this bin's payload fail to parse,
    // so it gets no node.
    if (c.damageGrandchild) grandchild[14] = 9;  // reserved byte
    Message first(2, 22);
    first.String("x").Bin(grandchild);
    Message second(4, 44, HeaderVarInt);
    second.Byte(4);
    Message top(1, 11);
    top.Long(1).Bin(first).Bin(Bytes{}).Bin(second);
    const Bytes payload = top.Encode();

    std::uint64_t next = 7;
    // The frame spans 100 to the payload's end and the message starts at stream offset 106; the
    // frame range is copied into every node and 106 is the base of the top node's stream range.
    auto nodes = DiscoverPacketNodes(payload, PeerToClient, {100, 106 + payload.size()}, 106, next);
    EXPECT_EQ(ids(nodes), c.wantIDs) << c.name;
    // The counter ends one past the last ID handed out: 7 + 4 = 11 for the whole tree and 7 + 3 =
    // 10 when damaged.
    EXPECT_EQ(next, 7 + c.wantIDs.size()) << c.name;
    ASSERT_GE(nodes.size(), 3u);
    const PacketNode& t = nodes[0];
    EXPECT_EQ(t.Opcode, 1u);
    EXPECT_FALSE(t.HasParent);
    EXPECT_EQ(t.ChildNodeIDs, c.wantTopChildren) << c.name;
    EXPECT_EQ(t.Elements[1].NestedNodeIDs, std::vector<std::uint64_t>{8});
    EXPECT_TRUE(t.Elements[2].NestedNodeIDs.empty());  // an empty bin is never read
    // Element 3 is the last bin, whose nested ID is second's ID, 10 or 9 depending on whether the
    // grandchild was numbered.
    EXPECT_EQ(t.Elements[3].NestedNodeIDs, std::vector<std::uint64_t>{c.wantTopChildren[1]});
    EXPECT_EQ(t.PacketRangeInStream, (ByteRange{106, 106 + payload.size()}));
    const PacketNode& f = nodes[1];
    EXPECT_EQ(f.Opcode, 2u);
    EXPECT_TRUE(f.HasParent);
    EXPECT_EQ(f.ParentNodeID, 7u);
    EXPECT_EQ(f.NestingDepth, 1);
    EXPECT_EQ(f.Elements[1].NestedNodeIDs, c.wantFirstChildNested) << c.name;
    for (const auto& n : nodes) {
      EXPECT_EQ(n.SourceFrameRange, (ByteRange{100, 106 + payload.size()}));
      EXPECT_EQ(n.StreamDirection, PeerToClient);
      EXPECT_EQ(n.PacketRangeInParent.Start, 0u);
      // For each node the parent range starts at 0 and has the same length as its stream range.
      EXPECT_EQ(n.PacketRangeInParent.End, n.PacketRangeInStream.End - n.PacketRangeInStream.Start);
    }
    if (!c.damageGrandchild) {
      EXPECT_EQ(nodes[2].Opcode, 3u);
      EXPECT_EQ(nodes[2].NestingDepth, 2);
      EXPECT_EQ(nodes[2].ParentNodeID, 8u);
      EXPECT_EQ(nodes[2].HeaderFormat, HeaderVarInt);
    }
    EXPECT_EQ(nodes.back().Opcode, 4u);
  }
}

// Eight levels are decoded and the ninth is not, so nodes get depths 0 to 7 and, from a counter
// starting at 0, IDs 0 to 7.
TEST(DiscoverPacketNodes, DepthLimit) {
  // A chain of nine messages, each in a bin of the one before: depths 0 to 7
  // are read, the ninth is not.
  Message inner(109, 0);
  inner.Int(9);
  // Wrapping from k = 8 down to 1 leaves opcode 101 outermost and 109 innermost, so pre-order
  // index i has opcode 101 + i.
  for (int k = 8; k >= 1; --k) {
    Message outer(static_cast<std::uint32_t>(100 + k), 0);
    outer.Bin(inner);
    inner = outer;
  }
  const Bytes payload = inner.Encode();
  std::uint64_t next = 0;
  auto nodes = DiscoverPacketNodes(payload, ClientToPeer, {0, 0}, 0, next);
  ASSERT_EQ(nodes.size(), 8u);
  EXPECT_EQ(next, 8u);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i].NestingDepth, i);
    EXPECT_EQ(nodes[i].Opcode, 101 + i);
  }
  // Opcode 108 at depth 7 still holds a bin with opcode 109 inside, but that message is not
  // decoded, so the bin has no nested ID.
  EXPECT_TRUE(nodes[7].Elements[0].NestedNodeIDs.empty());
  EXPECT_FALSE(AsBinChildID(nodes[7].Elements[0]));
  EXPECT_EQ(AsBinChildID(nodes[6].Elements[0]), 7u);
}

TEST(DiscoverPacketNodes, StreamOffsetsOfNestedMessage) {
  // Two longs (18 bytes) after the 19-byte header put the bin's payload at
  // offset 40 of the message.
  Message top(1, 1);
  top.Long(1).Long(2).Bin(Message(2, 2).Byte(1));
  std::uint64_t next = 0;
  auto nodes = DiscoverPacketNodes(top.Encode(), PeerToClient, {1000, 2000}, 1006, next);
  ASSERT_EQ(nodes.size(), 2u);
  // 1006 + 40 = 1046: the nested message's stream start is the outer message's stream start plus
  // its bin payload offset.
  EXPECT_EQ(nodes[1].PacketRangeInStream.Start, 1046u);
  EXPECT_EQ(nodes[1].PacketRangeInParent.Start, 0u);
  // The nested message is a 19-byte header plus a 2-byte byte element, 21 bytes, measured from the
  // start of the bin payload.
  EXPECT_EQ(nodes[1].PacketRangeInParent.End, 21u);
}

// Two nodes share ID 8; their opcodes 1 and 2 show that the sort keeps equal IDs in their earlier
// order.
TEST(MabimsgSortNodesByID, StableAscending) {
  std::vector<PacketNode> nodes(4);
  nodes[0].NodeID = 9;
  nodes[1].NodeID = 8;
  nodes[1].Opcode = 1;
  nodes[2].NodeID = 8;
  nodes[2].Opcode = 2;
  nodes[3].NodeID = 7;
  sortNodesByID(nodes);
  EXPECT_EQ(ids(nodes), (std::vector<std::uint64_t>{7, 8, 8, 9}));
  EXPECT_EQ(nodes[1].Opcode, 1u);
  EXPECT_EQ(nodes[2].Opcode, 2u);
}

Element elem(ElementValue v) {
  Element e;
  e.Value = std::move(v);
  return e;
}

// Accessors return an empty optional on a type mismatch instead of converting: a byte is not read
// as a short, a bin not as a long. AsFloat also refuses NaN and infinity bit patterns.
TEST(MabimsgAccessors, TypeChecks) {
  const Element byteMinus1 = elem({.Type = ElemByte, .Byte = -1});
  const Element nan = elem({.Type = ElemFloat, .FloatBits = 0x7FC00000});
  const Element inf = elem({.Type = ElemFloat, .FloatBits = 0xFF800000});
  const Element one = elem({.Type = ElemFloat, .FloatBits = 0x3F800000, .Float = 1.0f});
  Element bin = elem({.Type = ElemBin, .BinLen = 4});
  EXPECT_EQ(AsByte(byteMinus1), -1);
  EXPECT_FALSE(AsShort(byteMinus1));
  EXPECT_FALSE(AsFloat(nan));
  EXPECT_FALSE(AsFloat(inf));
  EXPECT_EQ(AsFloat(one), 1.0f);
  EXPECT_FALSE(AsBinChildID(bin));  // payload was not a message
  bin.NestedNodeIDs = {5};
  EXPECT_EQ(AsBinChildID(bin), 5u);
  EXPECT_FALSE(AsLong(bin));
  // The sign bit is ignored: 0x7F800000 and 0xFFFFFFFF have all exponent bits set, while
  // 0x7F7FFFFF, the largest finite single, does not.
  EXPECT_TRUE(isInfOrNaNBits(0x7F800000));
  EXPECT_TRUE(isInfOrNaNBits(0xFFFFFFFF));
  EXPECT_FALSE(isInfOrNaNBits(0x7F7FFFFF));
}

TEST(MabimsgCursor, ReadsAndStays) {
  std::vector<Element> es = {
      elem({.Type = ElemByte, .Byte = -1}),
      elem({.Type = ElemFloat, .FloatBits = 0x7FC00000}),
      elem({.Type = ElemShort, .Short = -1}),
      elem({.Type = ElemLong, .Long = -1}),
      elem({.Type = ElemString, .String = "name"}),
  };
  // KindAt takes an offset from the current position; -1 before the first element and 5 past the
  // last give nullopt.
  Cursor c = NewCursor(es);
  EXPECT_EQ(c.KindAt(-1), std::nullopt);
  EXPECT_EQ(c.KindAt(4), ElemString);
  EXPECT_EQ(c.KindAt(5), std::nullopt);
  EXPECT_TRUE(c.MatchesSequence({}));
  // MatchesSequence compares a prefix starting at the current position, and the empty sequence
  // always matches.
  EXPECT_TRUE(c.MatchesSequence({ElemByte, ElemFloat, ElemShort}));
  EXPECT_FALSE(c.MatchesSequence({ElemByte, ElemInt}));
  EXPECT_FALSE(c.NextInt());  // wrong type: stays
  EXPECT_EQ(c.Pos(), 0);
  // The byte -1 is read as its unsigned value, 255, and the cursor advances.
  EXPECT_EQ(c.NextByteU8(), 255);
  EXPECT_FALSE(c.NextFloat());  // NaN: stays on it
  EXPECT_EQ(c.PeekKind(), ElemFloat);
  EXPECT_EQ(c.Pos(), 1);
  // After one step, offset -1 points at the byte just consumed.
  EXPECT_EQ(c.KindAt(-1), ElemByte);
  // ElemNone does not match the end of the list: four kinds match real elements, but the fifth
  // entry has none.
  EXPECT_FALSE(c.MatchesSequence({ElemFloat, ElemShort, ElemLong, ElemString, ElemNone}));
}

TEST(MabimsgCursor, AtTheEnd) {
  std::vector<Element> es = {elem({.Type = ElemShort, .Short = -1}),
                             elem({.Type = ElemLong, .Long = -1}),
                             elem({.Type = ElemString, .String = "n"})};
  Cursor c = NewCursor(es);
  // The unsigned readers reinterpret -1: 65535 for a short and all 64 bits set for a long.
  EXPECT_EQ(c.NextShortU16(), 65535);
  EXPECT_EQ(c.NextLongU64(), ~std::uint64_t{0});
  EXPECT_EQ(c.NextString(), "n");
  EXPECT_TRUE(c.IsEnd());
  EXPECT_EQ(c.PeekKind(), ElemNone);
  // At the end every reader returns nullopt and Pos stays at 3, the element count.
  EXPECT_EQ(c.NextInt(), std::nullopt);
  EXPECT_EQ(c.NextBinChildID(), std::nullopt);
  EXPECT_EQ(c.Pos(), 3);
  Cursor empty = NewCursor({});
  EXPECT_TRUE(empty.IsEnd());
  EXPECT_TRUE(empty.MatchesSequence({}));
  // An empty cursor is at its end at once, and only the empty sequence matches it.
  EXPECT_FALSE(empty.MatchesSequence({ElemNone}));
}

}  // namespace
}  // namespace tarvosel::mabimsg
