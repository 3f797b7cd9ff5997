// Buff events: what a condition-update message (opcode 41000) says about a
// condition on an entity, taken from its parameter texts.
//
//   0 byte    active flag (not 0 = active)
//   1 int     condition id
//   2 long    (not used)
//   3 string  parameter text   "KEY:VALUE;KEY:TYPE:VALUE;..."
//   4 long    caster id
//   5 string  second parameter text
//   6 string  third parameter text
//
// Parameters used: "SDUR" duration in ms, "SBT" expiry and "MCAGT" time of
// application, both in ms since 0001-01-01 on the game's local clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/mabimsg/node.h"

namespace tarvosel::buffmon {

// Wire.
inline constexpr std::uint32_t OpcodeConditionUpdate = 41000;
inline constexpr std::int64_t dotNetEpochToUnixMs = 62135596800000LL;

using ParamTable = std::map<std::string, std::string, std::less<>>;

struct BuffEvent {
  std::uint64_t EntityID = 0;
  std::int32_t ConditionID = 0;
  bool Active = false;
  std::optional<base::WallTime> AppliedAt;  // "MCAGT"
  std::optional<base::WallTime> ExpiresAt;  // "SBT"
  std::chrono::nanoseconds Duration{0};     // "SDUR"; 0 when absent or unusable
  std::uint64_t CasterID = 0;
  ParamTable Params;
  base::WallTime ObservedAt{};
};

// The condition updates among the batch's top-level server messages, in node
// order; each event's ObservedAt is observed.
std::vector<BuffEvent> Extract(base::WallTime observed, const std::vector<mabimsg::PacketNode>& nodes);

// How long an active condition lasts: the stated duration, else expiry minus
// application, else expiry minus the moment it was seen. Not positive: no
// known end.
std::chrono::nanoseconds durationFor(const BuffEvent& e);

// ---- Internal; declared for the tests and the fuzz target.
std::optional<BuffEvent> parseBuffEvent(const mabimsg::PacketNode& node);
ParamTable parseParamBlob(std::string_view text);
void mergeParamBlob(ParamTable& into, std::string_view text);
std::optional<std::int64_t> parseInt64(std::string_view text);
// The game's milliseconds read as a local date and time; nullopt for a value
// below 1 or one outside what the clock can hold (1677 to 2262).
std::optional<base::WallTime> timeFromDotNetMs(std::int64_t ms);

}  // namespace tarvosel::buffmon
