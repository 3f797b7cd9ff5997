// A timed game session for the demo and the whole-program test: the channel
// server's side in steps with the pauses a person can follow, and the
// client's side sent at once.
//
//   0 s    the local character logs in ("Milletian")
//   1 s    a wolf (100 HP) appears; Vivace is cast on the local character
//          for 35 s (its alert is due 30 s before the end, 5 s from here)
//   2 s    the local character attacks the wolf: it becomes the target
//   3-5 s  the wolf's HP falls to 75, 50, 25
//   6 s    HP 0 and the wolf dies (the overlay keeps it 2 s, then hides it)
//   12 s   the server ends the session (after the alert has played)
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tools/gametraffic/builder.h"

namespace tarvosel::gametraffic {

struct SessionStep {
  std::chrono::milliseconds after{0};  // pause before this step
  std::string what;                    // for the person watching
  Bytes serverToClient;
};

struct Session {
  Bytes clientToServer;
  std::vector<SessionStep> steps;
  // The moment the server ends the connection, after the last step.
  std::chrono::milliseconds closeAfter{0};
};

namespace session {
inline constexpr double kWolfMaxHP = 100;
inline constexpr std::chrono::seconds kBuffDuration{35};
// When Vivace is cast and when the wolf dies, from the session's start.
inline constexpr std::chrono::seconds kBuffAt{1};
inline constexpr std::chrono::seconds kDeathAt{6};
}  // namespace session

Session FightSession();

// The server's bytes of all steps, in order.
Bytes SessionServerBytes(const Session& s);

}  // namespace tarvosel::gametraffic
