/*
 * Decodes game message element lists into a few values: appearing entities with their current,
 * base and modifier floats, batch appearances and disappearances, selected stat updates, and
 * combat actions. Cursor-based parsers walk a fixed field order and return nullopt when a required
 * field is missing. Index-based parsers read elements by position. parseCombatPack resolves child
 * records through a NodeTable from BuildNodeTable, which points into the caller's node vector.
 */
#include "internal/targethealth/readers.h"

namespace tarvosel::targethealth {
namespace {

using mabimsg::Cursor;
using mabimsg::ElementType;

// Each take helper reports only whether an element of that type was present; the value itself is
// discarded.
bool takeString(Cursor& c) { return c.NextString().has_value(); }
bool takeInt(Cursor& c) { return c.NextInt().has_value(); }
bool takeByte(Cursor& c) { return c.NextByteU8().has_value(); }
bool takeFloat(Cursor& c) { return c.NextFloat().has_value(); }
bool takeShort(Cursor& c) { return c.NextShortU16().has_value(); }

}  // namespace

// Entries point into nodes, so the table is valid only while that vector lives unchanged; with
// duplicate NodeIDs, emplace keeps the first.
NodeTable BuildNodeTable(const std::vector<mabimsg::PacketNode>& nodes) {
  NodeTable t;
  t.reserve(nodes.size());
  for (const auto& n : nodes) t.emplace(n.NodeID, &n);
  return t;
}

bool consumeByteOrShort(Cursor& c) {
  if (c.NextByteU8()) return true;
  return c.NextShortU16().has_value();
}

std::optional<appearance> parseAppearance(std::span<const mabimsg::Element> elements) {
  Cursor c = mabimsg::NewCursor(elements);
  appearance a;
  // The entity id comes first and the kind must equal publicAppearanceType; the fields after it
  // are read only to move the cursor.
  auto id = c.NextLongU64();
  if (!id) return std::nullopt;
  a.entity = *id;
  auto kind = c.NextByteU8();
  if (!kind || *kind != publicAppearanceType) return std::nullopt;
  if (!takeString(c) || !takeString(c) || !takeString(c)) return std::nullopt;
  if (!takeInt(c) || !takeByte(c) || !consumeByteOrShort(c) || !takeByte(c) || !consumeByteOrShort(c)) {
    return std::nullopt;
  }
  if (!takeInt(c) || !takeInt(c)) return std::nullopt;
  c.NextInt();  // optional
  for (int i = 0; i < 4; ++i) {
    if (!takeFloat(c)) return std::nullopt;
  }
  if (!takeInt(c) || !takeInt(c) || !takeInt(c) || !takeByte(c) || !takeInt(c) || !takeByte(c)) {
    return std::nullopt;
  }
  if (!takeInt(c) || !takeInt(c) || !takeInt(c) || !takeFloat(c) || !takeString(c)) return std::nullopt;
  // A byte here opens a pair of bytes.
  if (c.NextByteU8() && !takeByte(c)) return std::nullopt;
  // A short here may be followed by an int.
  if (c.NextShortU16()) c.NextInt();
  c.NextShortU16();
  // Current, base and modifier follow the optional short, and one more float must follow them for
  // the record to count.
  auto cur = c.NextFloat();
  auto base = c.NextFloat();
  auto mod = c.NextFloat();
  if (!cur || !base || !mod || !takeFloat(c)) return std::nullopt;
  a.current = *cur;
  a.base = *base;
  a.modifier = *mod;
  return a;
}

std::optional<std::vector<batchEntry>> parseAppearanceBatch(std::span<const mabimsg::Element> elements) {
  Cursor c = mabimsg::NewCursor(elements);
  auto count = c.NextShortU16();
  // Each entry takes three elements (short, int, child id), so with 10 elements any count above 3
  // is rejected.
  if (!count || *count > elements.size() / 3) return std::nullopt;
  std::vector<batchEntry> out;
  for (std::uint16_t i = 0; i < *count; ++i) {
    auto kind = c.NextShortU16();
    auto value = c.NextInt();
    auto child = c.NextBinChildID();
    // An incomplete entry ends the loop, but the entries already read are still returned.
    if (!kind || !value || !child) break;
    out.push_back({*kind, *child});
  }
  return out;
}

std::vector<std::uint64_t> parseDisappearBatch(std::span<const mabimsg::Element> elements) {
  // Every failure returns an empty list, so a malformed message looks the same as a zero count.
  if (elements.empty()) return {};
  auto count = mabimsg::AsShort(elements[0]);
  if (!count || *count < 0) return {};
  std::vector<std::uint64_t> ids;
  std::size_t p = 1;
  for (std::int16_t i = 0; i < *count; ++i) {
    // Pairs are (short, long) at p and p+1. For [2, s, L, x, s, L], the first pair is at 1-2, the
    // non-short x at 3 is skipped, and the second pair is at 4-5.
    if (p + 1 >= elements.size()) return {};
    auto id = mabimsg::AsLong(elements[p + 1]);
    if (!mabimsg::AsShort(elements[p]) || !id) return {};
    ids.push_back(static_cast<std::uint64_t>(*id));
    p += 2;
    // One element of another kind may trail a pair.
    if (p < elements.size() && elements[p].Value.Type != ElementType::ElemShort) ++p;
  }
  return ids;
}

std::optional<std::map<std::int32_t, double>> parseStats(std::span<const mabimsg::Element> elements) {
  if (elements.size() < 2) return std::nullopt;
  auto count = mabimsg::AsInt(elements[1]);
  if (!mabimsg::AsByte(elements[0]) || !count) return std::nullopt;
  // The (int id, float) pairs start at index 2, so 8 elements allow at most 3 pairs; the 64-bit
  // product keeps a huge count from overflowing.
  if (*count < 0 || 2 * static_cast<std::int64_t>(*count) > static_cast<std::int64_t>(elements.size()) - 2) {
    return std::nullopt;
  }
  std::map<std::int32_t, double> stats;
  for (std::int32_t i = 0; i < *count; ++i) {
    const std::size_t at = 2 + 2 * static_cast<std::size_t>(i);
    auto id = mabimsg::AsInt(elements[at]);
    if (!id) return std::nullopt;
    // A kept id whose value is not a float is skipped rather than failing the message.
    if (*id != statCurrentHP && *id != statBaseMaxHP && *id != statMaxHPModifier) continue;
    if (auto v = mabimsg::AsFloat(elements[at + 1])) stats[*id] = *v;
  }
  return stats;
}

std::optional<std::vector<combatAction>> parseCombatPack(std::span<const mabimsg::Element> elements,
                                                         const NodeTable& nodes) {
  Cursor c = mabimsg::NewCursor(elements);
  if (!takeInt(c) || !takeInt(c) || !takeByte(c)) return std::nullopt;
  // A third byte is taken only when three bytes follow, because two more bytes are required next.
  if (c.MatchesSequence({ElementType::ElemByte, ElementType::ElemByte, ElementType::ElemByte})) takeByte(c);
  if (!takeByte(c) || !takeByte(c)) return std::nullopt;
  auto count = c.NextInt();
  // Each entry needs a length int and a child id, so count is at most half the elements.
  if (!count || *count < 0 || static_cast<std::size_t>(*count) > elements.size() / 2) return std::nullopt;
  std::vector<combatAction> out;
  for (std::int32_t i = 0; i < *count; ++i) {
    auto len = c.NextInt();
    if (!len || *len < 1) return std::nullopt;
    auto child = c.NextBinChildID();
    if (!child) return std::nullopt;
    auto it = nodes.find(*child);
    // Unknown children, other opcodes and unparseable actions are skipped, not treated as errors.
    if (it == nodes.end() || it->second->Opcode != opCombatAction) continue;
    if (auto a = parseCombatAction(it->second->Elements, *len)) out.push_back(*a);
  }
  return out;
}

std::optional<combatAction> parseCombatAction(std::span<const mabimsg::Element> elements,
                                              std::int32_t declaredLen) {
  Cursor c = mabimsg::NewCursor(elements);
  if (!takeInt(c)) return std::nullopt;
  auto creature = c.NextLongU64();
  if (!creature) return std::nullopt;
  auto type = c.NextByteU8();
  if (!type || !takeShort(c) || !takeShort(c) || !takeShort(c)) return std::nullopt;
  c.NextShortU16();
  combatAction a;
  a.creature = *creature;
  // A short record with a nonzero type carries the intended target right after the header.
  if (declaredLen < targetRecordMinLen && *type != 0) {
    auto intended = c.NextLongU64();
    if (!intended) return std::nullopt;
    a.intendedTarget = *intended;
    a.attackerAction = true;
    return a;
  }
  // Otherwise the whole list, from index 0 rather than the cursor, is scanned for (byte, int,
  // long) triples, and the last one found sets attacker.
  for (std::size_t i = 0; i + 2 < elements.size(); ++i) {
    if (!mabimsg::AsByte(elements[i]) || !mabimsg::AsInt(elements[i + 1])) continue;
    if (auto who = mabimsg::AsLong(elements[i + 2])) a.attacker = static_cast<std::uint64_t>(*who);
  }
  if (a.attacker == 0) return std::nullopt;
  return a;
}

}  // namespace tarvosel::targethealth
