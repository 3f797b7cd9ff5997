// Scenario streams: whole connections of synthetic game traffic, both
// directions, as the relay's tee would see them.
#pragma once

#include <cstdint>
#include <string>

#include "tools/gametraffic/builder.h"

namespace tarvosel::gametraffic {

struct Stream {
  std::string dest;        // "a.b.c.d:port"
  Bytes clientToServer;    // what the game client sends
  Bytes serverToClient;    // what the game server sends
};

// The ids and names the scenarios use, so tests can check what handlers
// learnt.
namespace scenario {
inline constexpr std::uint64_t kLocalCharacter = 0x0010000000ABCDEFULL;
inline constexpr char kLocalName[] = "Milletian";
inline constexpr std::uint64_t kOtherCharacter = 0x0010000000123456ULL;
inline constexpr char kOtherName[] = "Companion";
inline constexpr std::uint64_t kPet = 0x0010010000000042ULL;
inline constexpr char kPetName[] = "Whisker";
inline constexpr std::uint64_t kWolf = 0x0010F00000000001ULL;
inline constexpr std::uint64_t kBear = 0x0010F00000000002ULL;
inline constexpr std::uint64_t kFox = 0x0010F00000000003ULL;
inline constexpr std::int32_t kConditionVivace = 192;
inline constexpr std::int32_t kConditionMarch = 193;
}  // namespace scenario

// Login server: the login answer names characters and pets (with a 4-byte
// seed before the server's first frame).
Stream LoginScenario();
// Channel server: identifies the local character, creatures appear and
// disappear, stat updates, combat selecting a target, its death, buff
// condition updates (timed from unixMsNow), and noise: unknown opcodes,
// empty frames, a frame whose payload is not a message, both header forms.
Stream ChannelScenario(std::int64_t unixMsNow = 1796000000000);

}  // namespace tarvosel::gametraffic
