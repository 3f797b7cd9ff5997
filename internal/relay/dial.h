// Building one tunnel session to the relay: UDP socket, Noise handshake,
// KCP with error correction, then the multiplexer on top.
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/relay/config.h"
#include "internal/smux/session.h"

namespace tarvosel::relay {

// Every failure after the socket is open closes it again. Only the key
// errors are wrapped ("parse private-key: %w", "parse server-pubkey: %w");
// resolution, socket, handshake, random-source and multiplexer errors come
// back with their own text.
base::Result<std::shared_ptr<smux::Session>> DialTunnel(const Config& cfg);
// The same with other multiplexer settings (tests shorten the keep-alive).
base::Result<std::shared_ptr<smux::Session>> DialTunnelWith(const Config& cfg,
                                                            const smux::Config& mux);

// The relay address to use of those the resolver gave for hostport: the
// first IPv4 one (the first of all when there is none), or the first IPv6
// one when hostport holds a bracketed IPv6 literal.
base::Result<base::SockAddr> pickRelayAddr(std::string_view hostport,
                                           const std::vector<base::SockAddr>& resolved);

}  // namespace tarvosel::relay
