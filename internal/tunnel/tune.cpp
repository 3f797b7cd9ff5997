/*
 * Applies the tunnel's session settings in one fixed order; the last argument of SetNoDelay turns
 * the congestion window off.
 */
#include "internal/kcp/session.h"
#include "internal/tunnel/settings.h"

namespace tarvosel::tunnel {

void TuneSession(kcp::Session& s) {
  s.SetStreamMode(true);
  s.SetWriteDelay(false);
  s.SetNoDelay(1, kUpdateIntervalMs, kFastResend, 1);
  s.SetWindowSize(kSendWindow, kRecvWindow);
  s.SetMtu(kMtu);
  s.SetAckNoDelay(true);
}

}  // namespace tarvosel::tunnel
