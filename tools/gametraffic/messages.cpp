/*
 * Builds the particular game messages the scenarios use. Each one is a Message with a chosen
 * opcode and message ID and a fixed sequence of elements. A list goes in as a count element
 * followed by its repeated groups, and the batch messages nest a message per entity or action
 * inside bin elements.
 */
#include "tools/gametraffic/messages.h"

namespace tarvosel::gametraffic {

Message LoginR(std::uint64_t accountMessageID,
               const std::vector<std::pair<std::uint64_t, std::string>>& named) {
  Message m(opLoginR, accountMessageID);
  // The entry count is an Int; each named pair then adds a Long, a String and a trailing Int 0.
  m.Byte(1).String("account").Int(static_cast<std::int32_t>(named.size()));
  for (const auto& [id, name] : named) m.Long(id).String(name).Int(0);
  return m;
}

Message ChannelLoginR(std::uint64_t characterID, std::int8_t ok) {
  Message m(opChannelLoginR, characterID);
  m.Byte(ok).Long(characterID).String("Ch1");
  return m;
}

Message CharacterInfoR(std::uint64_t entityID, const std::string& name) {
  Message m(opCharacterInfoR, entityID);
  m.Byte(1).Long(entityID).Int(0).String(name).Float(1.0f).Int(7);
  return m;
}

Message AppearanceMessage(std::uint32_t opcode, const Appearance& a) {
  Message m(opcode, a.entityID);
  m.Long(a.entityID).Byte(5).String(a.name).String("title").String("guild");
  m.Int(1).Byte(0);
  // The two forms differ in the width of two elements (Short or Byte here and two lines below) and
  // in six elements that appear only when withOptionals is set.
  if (a.withOptionals) m.Short(2); else m.Byte(2);
  m.Byte(0);
  if (a.withOptionals) m.Byte(3); else m.Short(3);
  m.Int(10).Int(11);
  if (a.withOptionals) m.Int(12);
  m.Float(1.0f).Float(2.0f).Float(3.0f).Float(4.0f);
  m.Int(0).Int(0).Int(0).Byte(0).Int(0).Byte(0).Int(0).Int(0).Int(0);
  m.Float(0.5f).String("region");
  if (a.withOptionals) m.Byte(1).Byte(2).Short(3).Int(4).Short(5);
  m.Float(a.current).Float(a.base).Float(a.modifier).Float(0.0f);
  return m;
}

Message EntitiesAppear(const std::vector<Appearance>& creatures) {
  // Message ID 0; each creature adds a Short type, an Int 0 and its own appearance message encoded
  // inside a bin.
  Message m(opEntitiesAppear, 0);
  m.Short(static_cast<std::int16_t>(creatures.size()));
  for (const auto& a : creatures) {
    m.Short(static_cast<std::int16_t>(creatureBatchType)).Int(0).Bin(EntityAppears(a));
  }
  return m;
}

Message EntityDisappears(std::uint64_t entityID) {
  Message m(opEntityDisappears, entityID);
  m.Long(entityID);
  return m;
}

Message EntitiesDisappear(const std::vector<std::uint64_t>& ids) {
  Message m(opEntitiesDisappear, 0);
  m.Short(static_cast<std::int16_t>(ids.size()));
  for (auto id : ids) m.Short(static_cast<std::int16_t>(creatureBatchType)).Long(id);
  return m;
}

Message EntityDead(std::uint64_t entityID) {
  Message m(opEntityDead, entityID);
  m.Long(entityID).Int(0);
  return m;
}

Message StatUpdate(std::uint64_t entityID, const std::vector<std::pair<std::int32_t, float>>& stats) {
  Message m(opStatUpdatePublic, entityID);
  // After the leading Byte 3 and the pair count, each stat adds an Int ID and a Float value.
  m.Byte(3).Int(static_cast<std::int32_t>(stats.size()));
  for (const auto& [id, v] : stats) m.Int(id).Float(v);
  return m;
}

Message CombatActionMessage(const CombatAction& a) {
  Message m(opCombatAction, a.creature);
  m.Int(1).Long(a.creature);
  // The layouts split after the creature ID: an attacker record ends with its intended target, and
  // a target record ends with a Byte 2, an Int 0 and the attacker's ID.
  if (a.attackerAction) {
    m.Byte(1).Short(0).Short(0).Short(0).Long(a.intendedTarget);
  } else {
    m.Byte(0).Short(0).Short(0).Short(0).Byte(2).Int(0).Long(a.attacker);
  }
  return m;
}

Message CombatActionPack(std::uint64_t packID, const std::vector<CombatAction>& actions) {
  // Six fixed elements come first, then the action count; each action is a declared-size Int
  // followed by the action nested as a bin.
  Message m(opCombatActionPack, packID);
  m.Int(1).Int(2).Byte(1).Byte(0).Byte(0).Byte(0).Int(static_cast<std::int32_t>(actions.size()));
  for (const auto& a : actions) {
    // Attacker records are short (< 86 bytes declared), target records long.
    m.Int(a.attackerAction ? 60 : 100).Bin(CombatActionMessage(a));
  }
  return m;
}

Message ConditionUpdate(std::uint64_t entityID, std::int32_t conditionID, bool active,
                        const std::string& params, std::uint64_t casterID,
                        const std::string& params2, const std::string& params3) {
  Message m(opConditionUpdate, entityID);
  // Order: the active flag as a Byte, the condition ID, a zero Long, params, the caster ID, then
  // params2 and params3.
  m.Byte(active ? 1 : 0).Int(conditionID).Long(0).String(params).Long(casterID);
  m.String(params2).String(params3);
  return m;
}

// Adds a fixed millisecond offset, so unixMs 0 gives 62,135,596,800,000 and 1,000 gives
// 62,135,596,801,000.
std::int64_t DotNetMs(std::int64_t unixMs) { return unixMs + 62135596800000LL; }

}  // namespace tarvosel::gametraffic
