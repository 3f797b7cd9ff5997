// The capture loop: every packet the diversion filter catches is rewritten
// and injected back as inbound, so the game client's connection to server
// S lands on the local proxy port and the proxy's answers reach the game
// client as if S had sent them.
//
// Game client L:pc -> server S:ps   becomes  S:pc -> L:P   (recorded (S,pc) -> ps)
// Proxy        L:P  -> S:pc         becomes  S:ps -> L:pc  (ps found under (S,pc))
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/redirect/nat.h"
#include "internal/redirect/ratelog.h"
#include "internal/windivert/windivert.h"

namespace tarvosel::redirect {

// Ours: one buffer fits the largest IPv4 packet and the driver's slack.
inline constexpr std::size_t recvBuf = 65575;

enum class verdict {
  reinjectUnchanged,  // not ours to translate: send back as it came
  rewritten,          // translated, outbound bit cleared, checksums due
  drop,               // a proxy reply nobody is waiting for, or a fragment
};

// Translates one captured packet in place. Header checks come first, so a
// malformed packet never reaches the table or the port fields.
verdict rewritePacket(std::span<std::uint8_t> p, windivert::Address& a, natTable& table,
                      std::uint16_t proxyPort);

// Runs until the handle is shut down (no error) or a receive fails.
base::Status captureLoop(windivert::Handle& h, natTable& table, std::uint16_t proxyPort,
                         const base::Clock& clock = base::SystemClock());

}  // namespace tarvosel::redirect
