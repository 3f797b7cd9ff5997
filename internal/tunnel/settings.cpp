/*
 * Fills one multiplexer settings record; any field not set here keeps smux::Config's default, and
 * 4194304 and 2097152 are 4 MiB and 2 MiB.
 */
#include "internal/tunnel/settings.h"

#include <chrono>

namespace tarvosel::tunnel {

smux::Config MuxConfig() {
  smux::Config c;
  c.Version = 2;
  c.KeepAliveDisabled = false;
  c.KeepAliveInterval = std::chrono::seconds(10);
  c.KeepAliveTimeout = std::chrono::seconds(30);
  c.MaxFrameSize = 32768;
  c.MaxReceiveBuffer = 4194304;
  c.MaxStreamBuffer = 2097152;
  return c;
}

}  // namespace tarvosel::tunnel
