// The tunnel's Noise IK handshake (initiator side) and the sealed datagram
// connection it yields.
//
// Handshake datagram 1, client to server, 97 bytes:
//   [0]      type 1
//   [1..33)  e: the client's ephemeral public key
//   [33..81) s: the client's static public key, encrypted (32 + 16-byte tag)
//   [81..97) the empty payload, encrypted (tag only)
// Handshake datagram 2, server to client: type 2, then Noise message 2
// (e, 32 bytes, then the encrypted payload, at least a 16-byte tag); the
// payload is checked and ignored. The whole datagram fits in 2048 bytes.
//
// Timing: datagram 1 goes out at most 5 times (the same bytes each time),
// each read waits at most 1 s, and the whole handshake gives up 5 s after it
// began with the socket's read-timeout error (or "noise handshake timed out"
// should all five attempts pass first).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/base/stream.h"
#include "internal/base/udp.h"
#include "internal/noisetun/keys.h"

namespace tarvosel::noisetun {

// Runs the handshake with the relay at raddr over pc (an open, unconnected
// UDP socket) as the client with key pair priv, trusting serverPub as the
// relay's static key. On success the returned connection owns the socket
// (pc is moved out): WriteTo seals and sends to raddr whatever address it is
// given, ReadFrom returns only datagrams from raddr that opened cleanly, and
// Close closes the socket. The read deadline is cleared before returning.
// On failure pc is left open and still belongs to the caller.
base::Result<std::unique_ptr<base::PacketConn>> Client(std::unique_ptr<base::UdpSocket>& pc,
                                                       const base::SockAddr& raddr,
                                                       const Keypair& priv,
                                                       const Key& serverPub);

// Test seams of the handshake.
struct ClientOptions {
  // The ephemeral private key to use instead of a random one, so handshake
  // bytes can be checked against known vectors.
  std::optional<Key> ephemeral;
  // Where "now" comes from for the 1 s and 5 s deadlines; the socket's
  // deadlines must run on the same clock.
  const base::Clock* clock = nullptr;
};

// Client over any datagram connection (the socket is moved out of pc on
// success, as above).
base::Result<std::unique_ptr<base::PacketConn>> ClientWith(std::unique_ptr<base::PacketConn>& pc,
                                                           const base::SockAddr& raddr,
                                                           const Keypair& priv,
                                                           const Key& serverPub,
                                                           const ClientOptions& opts);

}  // namespace tarvosel::noisetun
