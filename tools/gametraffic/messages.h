// The game messages that the handlers read, built so that they accept them:
// the local-player tracker (login, channel login, character info), the
// target-health tracker (appearances, disappearances, deaths, stats, combat)
// and the buff monitor (condition updates). Every function returns a Message
// that can still be extended or framed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/gametraffic/builder.h"

namespace tarvosel::gametraffic {

// Wire: opcodes.
inline constexpr std::uint32_t opLoginR = 35;
inline constexpr std::uint32_t opChannelLoginR = 20003;
inline constexpr std::uint32_t opCharacterInfoR = 21001;
inline constexpr std::uint32_t opEntityAppears = 21004;
inline constexpr std::uint32_t opEntityDisappears = 21005;
inline constexpr std::uint32_t opEntitiesAppear = 21300;
inline constexpr std::uint32_t opEntitiesDisappear = 21301;
inline constexpr std::uint32_t opEntityDead = 21500;
inline constexpr std::uint32_t opStatUpdatePublic = 30002;
inline constexpr std::uint32_t opCombatAction = 31012;
inline constexpr std::uint32_t opCombatActionPack = 31014;
inline constexpr std::uint32_t opConditionUpdate = 41000;

inline constexpr std::uint16_t creatureBatchType = 16;
inline constexpr std::int32_t statCurrentHP = 28;
inline constexpr std::int32_t statBaseMaxHP = 30;
inline constexpr std::int32_t statMaxHPModifier = 31;

// Login answer naming characters and pets: pairs of (long id, string name).
Message LoginR(std::uint64_t accountMessageID,
               const std::vector<std::pair<std::uint64_t, std::string>>& named);
// Channel login answer: byte ok (1 identifies), long character id.
Message ChannelLoginR(std::uint64_t characterID, std::int8_t ok = 1);
// Character info: element 1 the entity, element 3 its name.
Message CharacterInfoR(std::uint64_t entityID, const std::string& name);

struct Appearance {
  std::uint64_t entityID = 0;
  float current = 0;
  float base = 0;
  float modifier = 0;
  std::string name = "creature";
  // Optional groups of the appearance grammar, to exercise both shapes.
  bool withOptionals = false;
};
// The appearance element list on its own (also the body of a batch entry).
Message AppearanceMessage(std::uint32_t opcode, const Appearance& a);
inline Message EntityAppears(const Appearance& a) { return AppearanceMessage(opEntityAppears, a); }
// One creature entry (kind 16) per appearance, each a nested message.
Message EntitiesAppear(const std::vector<Appearance>& creatures);
Message EntityDisappears(std::uint64_t entityID);
Message EntitiesDisappear(const std::vector<std::uint64_t>& ids);
Message EntityDead(std::uint64_t entityID);
// Stat pairs (stat id, value) for the entity.
Message StatUpdate(std::uint64_t entityID, const std::vector<std::pair<std::int32_t, float>>& stats);

struct CombatAction {
  // Attacker record: the acting creature and what it meant to hit.
  bool attackerAction = false;
  std::uint64_t creature = 0;
  std::uint64_t intendedTarget = 0;
  // Target record: the creature hit (creature) and who hit it.
  std::uint64_t attacker = 0;
};
Message CombatActionMessage(const CombatAction& a);
// A pack of nested combat actions, each with the declared length the
// tracker expects for its kind.
Message CombatActionPack(std::uint64_t packID, const std::vector<CombatAction>& actions);

// Condition update: byte active, int condition, long, string params, long
// caster, string, string.
Message ConditionUpdate(std::uint64_t entityID, std::int32_t conditionID, bool active,
                        const std::string& params, std::uint64_t casterID = 0,
                        const std::string& params2 = "", const std::string& params3 = "");
// Milliseconds since 0001-01-01 on the game's clock for a local date-time
// given as Unix milliseconds of the same wall-clock reading in UTC.
std::int64_t DotNetMs(std::int64_t unixMs);

}  // namespace tarvosel::gametraffic
