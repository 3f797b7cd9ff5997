/*
 * Each test builds a game message with the traffic builder, encodes it, decodes it back into
 * packet nodes the way the observer does, and hands the outer message's elements to one reader.
 * Most tests are tables of named cases under SCOPED_TRACE, pairing shapes that must read with near
 * misses that must not. The batch and pack tests also use the nested nodes, through the decoder's
 * child IDs or a node table built from every decoded node.
 */
#include "internal/targethealth/readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "tools/gametraffic/messages.h"

namespace tarvosel::targethealth {
namespace {

namespace gt = gametraffic;
using gt::Message;
using testing::ElementsAre;

// The decoded nodes of one message, as the observer hands them over.
std::vector<mabimsg::PacketNode> decode(const Message& m, std::uint64_t firstID = 0) {
  auto bytes = m.Encode();
  std::uint64_t next = firstID;
  // Decodes the whole encoded range as server-to-client traffic, with node IDs counted from
  // firstID.
  auto nodes = mabimsg::DiscoverPacketNodes(bytes, mabimsg::PeerToClient, {0, bytes.size()}, 0, next);
  // An empty result means the decoder found no message in the bytes, so every later check would be
  // meaningless.
  EXPECT_FALSE(nodes.empty());
  return nodes;
}

// The tests read the outer message as node 0; at() fails loudly when nothing was decoded.
std::vector<mabimsg::Element> elems(const Message& m) { return decode(m).at(0).Elements; }

constexpr std::uint32_t kInfBits = 0x7f800000;

// Switches for the optional and malformed items of an appearance; the defaults give a plain kind 5
// appearance.
struct AppearanceShape {
  std::int8_t kind = 5;
  bool opt13 = false, opt29 = false, opt30 = false, opt30Int = false, opt31 = false;
  bool lone29 = false;  // a byte at item 29 with no second byte
  // When set, these raw bits replace the current of 80, which is how the non-finite cases are fed.
  std::optional<std::uint32_t> currentBits;
  bool trailing = false;
};

// Lays out entity 77, the fixed run, any optional items the shape asks for, then current, base
// 120, modifier -20 and a closing float 0, so every accepted case must read back 80, 120 and -20.
Message appearanceMsg(const AppearanceShape& s) {
  Message m(gt::opEntityAppears, 77);
  m.Long(77).Byte(s.kind).String("n").String("t").String("g").Int(1).Byte(0).Short(2).Byte(0).Byte(3);
  m.Int(10).Int(11);
  // This optional int shifts every later element by one.
  if (s.opt13) m.Int(12);
  m.Float(1).Float(2).Float(3).Float(4);
  m.Int(0).Int(0).Int(0).Byte(0).Int(0).Byte(0).Int(0).Int(0).Int(0).Float(0.5f).String("r");
  // The optional items sit between the closing string and the current, so the reader must tell
  // them apart by element type alone.
  if (s.opt29) m.Byte(1).Byte(2);
  if (s.lone29) m.Byte(1);
  if (s.opt30) m.Short(3);
  if (s.opt30Int) m.Int(4);
  if (s.opt31) m.Short(5);
  if (s.currentBits) {
    m.FloatBits(*s.currentBits);
  } else {
    m.Float(80);
  }
  m.Float(120).Float(-20).Float(0);
  // Elements after the last float must be ignored, not rejected.
  if (s.trailing) m.Int(9).String("extra");
  return m;
}

TEST(TargetHealthParseAppearance, GrammarWithOptionalItems) {
  struct Case {
    const char* name;
    AppearanceShape shape;
    bool ok;
  } cases[] = {
      {"plain", {}, true},
      {"every optional", {.opt13 = true, .opt29 = true, .opt30 = true, .opt30Int = true, .opt31 = true}, true},
      {"short without int, then short", {.opt30 = true, .opt31 = true}, true},
      {"lone short at 31", {.opt31 = true}, true},
      {"optional int 13", {.opt13 = true}, true},
      {"trailing elements", {.opt29 = true, .trailing = true}, true},
      {"kind 4", {.kind = 4}, false},
      {"infinite current", {.currentBits = kInfBits}, false},
      {"NaN current", {.currentBits = 0x7fc00000}, false},
      {"byte at 29 alone", {.lone29 = true}, false},
  };
  // Whatever optional items are present, an accepted message must yield the same four values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parseAppearance(elems(appearanceMsg(c.shape)));
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->entity, 77u);
    EXPECT_EQ(a->current, 80);
    EXPECT_EQ(a->base, 120);
    EXPECT_EQ(a->modifier, -20);
  }
  // The traffic builder's two shapes read the same.
  gt::Appearance g{.entityID = 0x0010F00000000001ULL, .current = 5, .base = 10, .modifier = 1};
  // The builder's plain and optional shapes must agree with the hand-built layout.
  auto plain = parseAppearance(elems(gt::EntityAppears(g)));
  g.withOptionals = true;
  auto opt = parseAppearance(elems(gt::EntityAppears(g)));
  ASSERT_TRUE(plain && opt);
  EXPECT_EQ(plain->entity, g.entityID);
  EXPECT_EQ(opt->current, 5);
  EXPECT_EQ(opt->base, 10);
  EXPECT_EQ(opt->modifier, 1);
  // Cut short anywhere: never reads, never reads past the end.
  auto full = elems(appearanceMsg({}));
  // Every prefix, from empty to one element short, is rejected, so each element through the
  // closing float is required.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(parseAppearance(std::span(full).first(n))) << n;
  }
}

// Entries keep their kind and the ID of the nested message they carry, in order; the child IDs
// come from the decoder, not from the batch elements.
TEST(TargetHealthParseAppearanceBatch, CountAndEntries) {
  gt::Appearance a{.entityID = 1, .current = 1, .base = 1};
  auto nodes = decode(gt::EntitiesAppear({a, a}));
  auto entries = parseAppearanceBatch(nodes[0].Elements);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].kind, creatureBatchType);
  EXPECT_EQ((*entries)[0].child, nodes[0].ChildNodeIDs[0]);
  EXPECT_EQ((*entries)[1].child, nodes[0].ChildNodeIDs[1]);

  // 7 elements, count 3: 3 > 7 / 3.
  Message tooMany(gt::opEntitiesAppear, 0);
  tooMany.Short(3).Short(16).Int(0).Bin(gt::EntityDisappears(1)).Short(16).Int(0).Bin(gt::EntityDisappears(2));
  EXPECT_FALSE(parseAppearanceBatch(elems(tooMany)));

  // The second entry lacks its int: only the first one stands.
  Message broken(gt::opEntitiesAppear, 0);
  // The third entry is well formed, yet it is dropped too: reading stops at the first malformed
  // entry and keeps only what came before.
  broken.Short(3).Short(16).Int(0).Bin(gt::EntityDisappears(1)).Short(16).Bin(gt::EntityDisappears(2));
  broken.Short(16).Int(0).Bin(gt::EntityDisappears(3)).Int(0).Int(0);
  auto b = parseAppearanceBatch(elems(broken));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 1u);

  Message notShort(gt::opEntitiesAppear, 0);
  // A count that is not a short rejects the whole batch rather than yielding an empty list.
  notShort.Int(1).Short(16).Int(0);
  EXPECT_FALSE(parseAppearanceBatch(elems(notShort)));
}

TEST(TargetHealthParseDisappearBatch, Cases) {
  struct Case {
    const char* name;
    Message msg;
    std::vector<std::uint64_t> want;
  };
  // Each case gets a fresh message, since the builder calls chain on it and the result is moved
  // into the case list.
  auto m = [] { return Message(gt::opEntitiesDisappear, 0); };
  std::vector<Case> cases;
  // Order and duplicates survive, because the reader only collects IDs.
  cases.push_back({"builder", gt::EntitiesDisappear({5, 6, 5}), {5, 6, 5}});
  // A count below one yields nothing, even when a pair follows.
  cases.push_back({"count -1", std::move(m().Short(-1).Short(1).Long(5)), {}});
  cases.push_back({"count 0", std::move(m().Short(0).Short(1).Long(5)), {}});
  // One bad pair empties the whole result; the good first pair is not kept.
  cases.push_back({"int where the long should be", std::move(m().Short(2).Short(1).Long(5).Short(1).Int(6)), {}});
  // A single extra element after a pair is skipped, and reading resumes at the next short.
  cases.push_back({"other element after a pair skipped", std::move(m().Short(2).Short(1).Long(5).Int(0).Short(1).Long(6)), {5, 6}});
  cases.push_back({"too few elements", std::move(m().Short(2).Short(1).Long(5).Short(1)), {}});
  cases.push_back({"count not a short", std::move(m().Int(1).Short(1).Long(5)), {}});
  // The long is taken bit for bit as an unsigned ID, so a value that is negative when signed is
  // not rejected.
  cases.push_back({"id with the top bit", std::move(m().Short(1).Short(1).Long(0xF000000000000001ULL)), {0xF000000000000001ULL}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDisappearBatch(elems(c.msg)), c.want);
  }
}

TEST(TargetHealthParseStats, Cases) {
  auto m = [] { return Message(gt::opStatUpdatePublic, 1); };
  struct Case {
    const char* name;
    Message msg;
    std::optional<std::map<std::int32_t, double>> want;
  };
  std::vector<Case> cases;
  // Stat 29 is dropped; only 28, 30 and 31 reach the map.
  cases.push_back({"builder", gt::StatUpdate(1, {{28, 75}, {30, 100}, {31, 5}, {29, 3}}),
                   std::map<std::int32_t, double>{{28, 75}, {30, 100}, {31, 5}}});
  // Two pairs need four elements after the byte and the count, six in all, so five rejects the
  // update.
  cases.push_back({"count 2 with 5 elements", std::move(m().Byte(0).Int(2).Int(28).Float(1).Int(30)), std::nullopt});
  // The value of an unknown stat is never checked, so a string there still passes.
  cases.push_back({"unknown stat skipped unread", std::move(m().Byte(0).Int(2).Int(29).String("x").Int(28).Float(75)),
                   std::map<std::int32_t, double>{{28, 75}}});
  // A known stat with a bad value is dropped, but the update still reads: an empty map, not
  // nullopt.
  cases.push_back({"value not a float", std::move(m().Byte(0).Int(1).Int(28).Int(75)), std::map<std::int32_t, double>{}});
  cases.push_back({"infinite value", std::move(m().Byte(0).Int(1).Int(28).FloatBits(kInfBits)), std::map<std::int32_t, double>{}});
  cases.push_back({"later pair wins", std::move(m().Byte(0).Int(2).Int(28).Float(1).Int(28).Float(2)),
                   std::map<std::int32_t, double>{{28, 2}}});
  // A stat id of the wrong type rejects the whole update, unlike a bad value.
  cases.push_back({"stat id a short", std::move(m().Byte(0).Int(2).Short(28).Float(1).Int(28).Float(2)), std::nullopt});
  cases.push_back({"negative count", std::move(m().Byte(0).Int(-1)), std::nullopt});
  cases.push_back({"first not a byte", std::move(m().Short(0).Int(0)), std::nullopt});
  cases.push_back({"one element", std::move(m().Byte(0)), std::nullopt});
  // A zero count is a valid, empty update.
  cases.push_back({"empty update", std::move(m().Byte(0).Int(0)), std::map<std::int32_t, double>{}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseStats(elems(c.msg)), c.want);
  }
}

// Builds an attacker-shaped action: header int, creature, type, three shorts, and the intended
// target long only when one is given.
Message attackerAction(std::uint64_t creature, std::int8_t type, std::optional<std::uint64_t> intended) {
  Message a(gt::opCombatAction, creature);
  a.Int(1).Long(creature).Byte(type).Short(0).Short(0).Short(0);
  if (intended) a.Long(*intended);
  return a;
}

TEST(TargetHealthParseCombatAction, RecordKinds) {
  // Passing 0 gives an engaged optional, so the long is present with the value 0.
  auto attacker = elems(attackerAction(10, 1, 0));
  // 85 is below targetRecordMinLen and the type is nonzero, so this is read as an attacker record.
  auto a = parseCombatAction(attacker, 85);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (combatAction{.creature = 10, .intendedTarget = 0, .attacker = 0, .attackerAction = true}));
  // Declared 86: a target record, and this one has no byte-int-long run.
  EXPECT_FALSE(parseCombatAction(attacker, 86));
  // Without its trailing long, an attacker record does not read.
  EXPECT_FALSE(parseCombatAction(elems(attackerAction(10, 1, std::nullopt)), 60));

  auto target = elems(gt::CombatActionMessage({.creature = 20, .attacker = 10}));
  auto t = parseCombatAction(target, 100);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (combatAction{.creature = 20, .intendedTarget = 0, .attacker = 10, .attackerAction = false}));
  // Action type 0 is a target record whatever its length.
  EXPECT_TRUE(parseCombatAction(target, 20));

  // With an optional short and two runs, the later run names the attacker.
  Message two(gt::opCombatAction, 20);
  // The short 9 is the optional short after the three; the two runs name 11 and then 12.
  two.Int(1).Long(20).Byte(0).Short(0).Short(0).Short(0).Short(9).Byte(1).Int(0).Long(11).Byte(1).Int(0).Long(12);
  auto tt = parseCombatAction(elems(two), 100);
  ASSERT_TRUE(tt);
  EXPECT_EQ(tt->attacker, 12u);
}

TEST(TargetHealthParseCombatPack, HeaderEntriesAndChildren) {
  const std::uint64_t L = 0x0010000000000001ULL;
  auto nodes = decode(gt::CombatActionPack(1, {{.attackerAction = true, .creature = L, .intendedTarget = 5},
                                               {.creature = 5, .attacker = L}}));
  // The table covers every decoded node, so the pack's nested actions resolve by ID.
  const auto table = BuildNodeTable(nodes);
  auto acts = parseCombatPack(nodes[0].Elements, table);
  ASSERT_TRUE(acts);
  ASSERT_EQ(acts->size(), 2u);
  // The first action is the attacker record; the second is the target record naming L as the
  // attacker.
  EXPECT_TRUE((*acts)[0].attackerAction);
  EXPECT_EQ((*acts)[1].attacker, L);

  struct Case {
    const char* name;
    Message msg;
    bool ok;
    std::size_t n;
  };
  auto hdr = [] { return Message(gt::opCombatActionPack, 1); };
  std::vector<Case> cases;
  // Four bytes where three are required: the optional one is taken, and both header forms read
  // with zero actions.
  cases.push_back({"optional byte taken", std::move(hdr().Int(0).Int(0).Byte(0).Byte(0).Byte(0).Byte(0).Int(0)), true, 0});
  cases.push_back({"no optional byte", std::move(hdr().Int(0).Int(0).Byte(0).Byte(0).Byte(0).Int(0)), true, 0});
  // The first entry is fine, but a declared length of 0 on any entry rejects the whole pack.
  cases.push_back({"declared length 0", std::move(hdr().Int(0).Int(0).Byte(0).Byte(0).Byte(0).Int(2)
                                                      .Int(100).Bin(gt::CombatActionMessage({.creature = 5, .attacker = L}))
                                                      .Int(0).Bin(gt::CombatActionMessage({.creature = 5, .attacker = L}))),
                   false, 0});
  // A nested message with another opcode is passed over, leaving only the combat action.
  cases.push_back({"child of another opcode skipped",
                   std::move(hdr().Int(0).Int(0).Byte(0).Byte(0).Byte(0).Int(2)
                                 .Int(100).Bin(gt::EntityDead(5))
                                 .Int(100).Bin(gt::CombatActionMessage({.creature = 5, .attacker = L}))),
                   true, 1});
  // A bin with no decodable message rejects the pack, unlike a child with the wrong opcode.
  cases.push_back({"bin that holds no message", std::move(hdr().Int(0).Int(0).Byte(0).Byte(0).Byte(0).Int(1)
                                                              .Int(100).Bin(std::vector<std::uint8_t>{1, 2, 3})),
                   false, 0});
  cases.push_back({"negative count", std::move(hdr().Int(0).Int(0).Byte(0).Byte(0).Byte(0).Int(-1)), false, 0});
  // A count of 4 with no entries after it exceeds what the elements can hold.
  cases.push_back({"count beyond elements", std::move(hdr().Int(0).Int(0).Byte(0).Byte(0).Byte(0).Int(4)), false, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ns = decode(c.msg);
    // Each case builds its own table from its own nodes.
    auto r = parseCombatPack(ns[0].Elements, BuildNodeTable(ns));
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->size(), c.n);
    }
  }
  // The children are looked up in the node table only.
  EXPECT_EQ(parseCombatPack(nodes[0].Elements, {})->size(), 0u);
}

}  // namespace
}  // namespace tarvosel::targethealth
