/*
 * Builds the demo's fight as a Session: one client frame sent at once, and seven server steps,
 * each a pause, a label and the framed messages to write after it. The first step carries the
 * 4-byte seed ahead of its frames, and tests wait for its two frames before they check the local
 * character. SessionServerBytes joins every step's bytes to play the fight without pauses.
 */
#include "tools/gametraffic/session.h"

#include "tools/gametraffic/messages.h"
#include "tools/gametraffic/scenario.h"

namespace tarvosel::gametraffic {

namespace {

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Frames each message on its own and appends them in list order, so one step can carry several
// messages.
Bytes frames(std::initializer_list<Message> messages) {
  Bytes out;
  for (const auto& m : messages) append(out, Frame(m));
  return out;
}

}  // namespace

Session FightSession() {
  using namespace scenario;
  using std::chrono::milliseconds;
  // Steps after the first wait one second each, so steps fall at 0 to 6 s.
  constexpr milliseconds second{1000};
  Session s;
  append(s.clientToServer, Frame(Message(0x0000F2A1, kLocalCharacter).Long(kLocalCharacter).Float(10.0f)));

  // The server's 4-byte seed comes before its first frame.
  Bytes login = {0x5A, 0xC3, 0xE1, 0x9F};
  append(login, frames({ChannelLoginR(kLocalCharacter), CharacterInfoR(kLocalCharacter, kLocalName)}));
  s.steps.push_back({milliseconds{0}, "Milletian logs in to the channel", login});

  // SDUR is written in milliseconds from kBuffDuration (35 s gives 35000), which is the value the
  // tests compare Duration against.
  const auto buffMs = std::chrono::duration_cast<milliseconds>(session::kBuffDuration).count();
  s.steps.push_back(
      {second, "a wolf appears; Vivace is cast on Milletian for 35 s",
       frames({EntityAppears({kWolf, 100.0f, 100.0f, 0.0f, "wolf", false}),
               ConditionUpdate(kLocalCharacter, kConditionVivace, true, "SDUR:" + std::to_string(buffMs),
                               kLocalCharacter)})});
  // The attacker record, then the target record, is what makes the wolf the target.
  s.steps.push_back({second, "Milletian attacks the wolf",
                     frames({CombatActionPack(0x61, {{true, kLocalCharacter, kWolf, 0},
                                                     {false, kWolf, 0, kLocalCharacter}})})});
  // Each HP value is its own step a second apart, giving the 75, 50 and 25 snapshots.
  for (float hp : {75.0f, 50.0f, 25.0f}) {
    s.steps.push_back({second, "the wolf is hit: HP " + std::to_string(static_cast<int>(hp)),
                       frames({StatUpdate(kWolf, {{statCurrentHP, hp}})})});
  }
  s.steps.push_back({second, "the wolf is hit: HP 0, it dies",
                     frames({StatUpdate(kWolf, {{statCurrentHP, 0.0f}}), EntityDead(kWolf)})});
  // Counted from the last step at 6 s, the server ends the connection at 12 s.
  s.closeAfter = 6 * second;
  return s;
}

Bytes SessionServerBytes(const Session& s) {
  Bytes out;
  for (const auto& step : s.steps) append(out, step.serverToClient);
  return out;
}

}  // namespace tarvosel::gametraffic
