// The tunnel session's transport and multiplexer settings. They shape what
// goes on the wire, so they must stay in step with the relay.
#pragma once

#include "internal/smux/config.h"

namespace tarvosel::kcp {
class Session;
}

namespace tarvosel::tunnel {

// Wire: must match the relay.
inline constexpr int DefaultDataShards = 10;
inline constexpr int DefaultParityShards = 3;
inline constexpr int kMtu = 1322;  // whole transport payload, FEC header included
inline constexpr int kSendWindow = 256;   // segments
inline constexpr int kRecvWindow = 512;   // segments
inline constexpr int kUpdateIntervalMs = 10;
inline constexpr int kFastResend = 2;

// Ours: socket receive and send buffers, bytes.
inline constexpr int SockBuf = 4194304;

// Stream mode, write delay off, no-delay 1 with a 10 ms interval, fast
// resend 2 and no congestion window, windows 256/512, MTU 1322, acks at
// once; in this order, right after the session is made.
void TuneSession(kcp::Session& s);

// The multiplexer settings record: version 2, keep-alive every 10 s with a
// 30 s timeout, 32768-byte frames, 4 MiB per session, 2 MiB per stream.
smux::Config MuxConfig();

}  // namespace tarvosel::tunnel
