// Readers of the six game messages the target-health tracker learns from.
// Each is a fixed sequence of element types with a few optional items; a
// message that does not fit is not used (the readers never log and never read
// outside the element list).
//
//   21004 appearance        long id, byte 5, 3 strings, ... floats current,
//                           base, modifier, float (see parseAppearance)
//   21300 appearance batch  short count, count x ([short kind] [int] [bin])
//   21301 disappear batch   short count, count x (short, long id [, 1 other])
//   30002 stat update       byte, int n, n x (int stat id, value)
//   31014 combat pack       int, int, byte, [byte], byte, byte, int n,
//                           n x (int declared length, bin -> 31012)
//   31012 combat action     int, long creature, byte type, 3 shorts, [short],
//                           then a long (attacker record) or a byte-int-long
//                           run naming the attacker (target record)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "internal/mabimsg/node.h"

namespace tarvosel::targethealth {

// Wire: opcodes and constants of the messages read.
inline constexpr std::uint32_t opEntityAppears = 21004;
inline constexpr std::uint32_t opEntityDisappears = 21005;
inline constexpr std::uint32_t opEntitiesAppear = 21300;
inline constexpr std::uint32_t opEntitiesDisappear = 21301;
inline constexpr std::uint32_t opEntityDead = 21500;
inline constexpr std::uint32_t opStatUpdatePublic = 30002;
inline constexpr std::uint32_t opCombatAction = 31012;
inline constexpr std::uint32_t opCombatActionPack = 31014;
inline constexpr std::uint16_t creatureBatchType = 16;
inline constexpr std::uint8_t publicAppearanceType = 5;
inline constexpr std::int32_t statCurrentHP = 28;
inline constexpr std::int32_t statBaseMaxHP = 30;
inline constexpr std::int32_t statMaxHPModifier = 31;
// A combat action declared this long or longer is a target record.
inline constexpr std::int32_t targetRecordMinLen = 86;

// The nodes of one batch by NodeID; nested messages are reached through it.
using NodeTable = std::unordered_map<std::uint64_t, const mabimsg::PacketNode*>;
NodeTable BuildNodeTable(const std::vector<mabimsg::PacketNode>& nodes);

struct appearance {
  std::uint64_t entity = 0;
  double current = 0;
  double base = 0;
  double modifier = 0;
};

struct batchEntry {
  std::uint16_t kind = 0;
  std::uint64_t child = 0;
};

struct combatAction {
  std::uint64_t creature = 0;
  std::uint64_t intendedTarget = 0;
  std::uint64_t attacker = 0;
  bool attackerAction = false;
  bool operator==(const combatAction&) const = default;
};

// Takes one byte or short element; false (and no move) otherwise.
bool consumeByteOrShort(mabimsg::Cursor& c);

std::optional<appearance> parseAppearance(std::span<const mabimsg::Element> elements);
// The well-formed entries of an appearance batch, in order, up to the first
// malformed one; nullopt when the batch's count does not read.
std::optional<std::vector<batchEntry>> parseAppearanceBatch(std::span<const mabimsg::Element> elements);
// Empty when the batch does not read.
std::vector<std::uint64_t> parseDisappearBatch(std::span<const mabimsg::Element> elements);
// Stat id -> value, holding only stats 28, 30 and 31.
std::optional<std::map<std::int32_t, double>> parseStats(std::span<const mabimsg::Element> elements);
std::optional<std::vector<combatAction>> parseCombatPack(std::span<const mabimsg::Element> elements,
                                                         const NodeTable& nodes);
std::optional<combatAction> parseCombatAction(std::span<const mabimsg::Element> elements,
                                              std::int32_t declaredLen);

}  // namespace tarvosel::targethealth
