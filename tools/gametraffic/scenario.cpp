#include "tools/gametraffic/scenario.h"

#include "internal/base/format.h"
#include "tools/gametraffic/messages.h"

namespace tarvosel::gametraffic {
namespace {

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// An opcode no handler reads, so the decoder must carry it without effect.
constexpr std::uint32_t opClientMove = 0x0000F2A1;
constexpr std::uint32_t opClientChat = 0x0000526C;
constexpr std::uint32_t opServerUnknown = 0x00009A99;

// The server's 4-byte seed: bytes 1 to 4 of the stream (three seed bytes and
// the first frame's proto) read as a size far above the frame limit.
const Bytes kSeed = {0x5A, 0xC3, 0xE1, 0x9F};

}  // namespace

Stream LoginScenario() {
  using namespace scenario;
  Stream s;
  s.dest = "10.20.30.40:11000";
  append(s.clientToServer, Frame(Message(opClientChat, 0, mabimsg::HeaderVarInt).String("login").Int(1)));
  append(s.clientToServer, Frame(Message(opClientMove, 7).Long(7).Float(1.5f)));

  append(s.serverToClient, kSeed);
  append(s.serverToClient,
         Frame(LoginR(0x0000000000001111ULL,
                      {{kLocalCharacter, kLocalName}, {kOtherCharacter, kOtherName}, {kPet, kPetName}})));
  append(s.serverToClient, Frame(Message(opServerUnknown, 1).None().Short(-2)));
  return s;
}

Stream ChannelScenario(std::int64_t unixMsNow) {
  using namespace scenario;
  Stream s;
  s.dest = "10.20.30.41:11020";

  // Client side: movement and chat the handlers ignore, in both header forms,
  // one holding a nested message.
  append(s.clientToServer, Frame(Message(opClientMove, kLocalCharacter).Long(kLocalCharacter).Float(10.0f).Float(-3.25f)));
  append(s.clientToServer, Frame(Message(opClientChat, kLocalCharacter, mabimsg::HeaderVarInt)
                                     .String("hello")
                                     .Bin(Message(opClientMove, 1).Int(1))));
  append(s.clientToServer, Frame(Bytes{}));  // an empty frame

  Bytes& out = s.serverToClient;
  append(out, kSeed);
  append(out, Frame(Message(opChannelLoginR, kLocalCharacter, mabimsg::HeaderVarInt)
                        .Byte(1)
                        .Long(kLocalCharacter)
                        .String("Ch1")));
  append(out, Frame(Bytes{}));
  append(out, Frame(CharacterInfoR(kLocalCharacter, kLocalName)));
  // Noise: an unknown opcode holding a nested unknown message, and a frame
  // whose payload is not a message at all.
  append(out, Frame(Message(opServerUnknown, 2)
                        .Int(-1)
                        .Bin(Message(opServerUnknown + 1, 3, mabimsg::HeaderVarInt).Long(3).FloatBits(0x7FC00000))
                        .Bin(Bytes{})));
  append(out, Frame(Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03}));

  append(out, Frame(EntityAppears({kWolf, 100.0f, 100.0f, 0.0f, "wolf", false})));
  append(out, Frame(EntitiesAppear({{kBear, 300.0f, 250.0f, 50.0f, "bear", true},
                                    {kFox, 40.0f, 40.0f, 0.0f, "fox", false}})));
  append(out, Frame(StatUpdate(kWolf, {{statCurrentHP, 80.0f}})));
  // The local character swings at the wolf and hits it.
  append(out, Frame(CombatActionPack(0x51, {{true, kLocalCharacter, kWolf, 0},
                                            {false, kWolf, 0, kLocalCharacter}})));
  append(out, Frame(StatUpdate(kWolf, {{statCurrentHP, 40.0f}, {statBaseMaxHP, 100.0f}, {statMaxHPModifier, 0.0f}})));
  append(out, Frame(EntityDead(kWolf)));
  append(out, Frame(EntityDisappears(kWolf)));
  append(out, Frame(EntitiesDisappear({kBear})));

  const std::int64_t applied = DotNetMs(unixMsNow);
  const std::int64_t expires = DotNetMs(unixMsNow + 60000);
  append(out, Frame(ConditionUpdate(kLocalCharacter, kConditionVivace, true,
                                    base::Sprintf("MCAGT:8:%d;SBT:8:%d;SDUR:60000", applied, expires),
                                    kLocalCharacter)));
  append(out, Frame(ConditionUpdate(kLocalCharacter, kConditionMarch, true, "SDUR:45000", kOtherCharacter)));
  append(out, Frame(ConditionUpdate(kLocalCharacter, kConditionVivace, false, "", kLocalCharacter)));
  return s;
}

}  // namespace tarvosel::gametraffic
