// Settings of a multiplexer session. The defaults are the protocol's usual
// ones; the tunnel supplies its own record (tunnel::MuxConfig).
#pragma once

#include <chrono>
#include <cstddef>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace tarvosel::smux {

struct Config {
  int Version = 2;
  bool KeepAliveDisabled = false;
  // A keep-alive frame goes out every interval; every timeout the session
  // closes itself when no frame arrived since the previous check.
  base::Duration KeepAliveInterval = std::chrono::seconds(10);
  base::Duration KeepAliveTimeout = std::chrono::seconds(30);
  std::size_t MaxFrameSize = 32768;
  // Bytes the session buffers for all its streams together before its
  // reader stops taking frames from the transport.
  std::size_t MaxReceiveBuffer = 4194304;
  // A stream's buffer as announced to the peer in window updates.
  std::size_t MaxStreamBuffer = 65536;
};

// Fails on settings the session cannot run with.
base::Status VerifyConfig(const Config& c);

}  // namespace tarvosel::smux
