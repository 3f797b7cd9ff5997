/*
 * Runs the initiator side of the Noise handshake over a datagram socket, then wraps the socket and
 * the resulting cipher states in a clientConn. handshake builds message 1 once and resends those
 * same bytes per attempt, waiting up to a second each time for a type-2 answer from the relay.
 * Client and ClientWith move the socket into the connection only after handshake succeeds.
 */
#include "internal/noisetun/client.h"

#include <chrono>

#include "internal/noisetun/conn.h"
#include "internal/noisetun/handshake.h"
#include "internal/noisetun/peer.h"

namespace tarvosel::noisetun {

namespace {

// ours: the handshake's timing.
constexpr auto handshakeTimeout = std::chrono::seconds(5);
constexpr auto attemptTimeout = std::chrono::seconds(1);
constexpr int handshakeAttempts = 5;
constexpr std::size_t handshakeBufSize = 2048;

const base::Error errHandshakeTimedOut = base::Error::New("noise handshake timed out");
const base::Error errNoSocket = base::Error::New("noise handshake: no socket");

// Clears the socket's read deadline on every way out, so the connection
// handed on (or the socket handed back) has none.
struct clearDeadline {
  base::PacketConn& pc;
  ~clearDeadline() { (void)pc.SetReadDeadline(std::nullopt); }
};

base::Result<std::unique_ptr<securePeer>> handshake(base::PacketConn& pc, const base::SockAddr& raddr,
                                                    const Keypair& priv, const Key& serverPub,
                                                    const ClientOptions& opts) {
  const base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  auto hs = initiatorState(priv, serverPub, opts.ephemeral);
  if (!hs) return base::Fail(hs.error());
  base::Bytes msg1{typeHandshakeInit};
  if (auto st = hs->WriteMessage1(msg1, {}); !st) return base::Fail(st.error());

  const base::SteadyTime deadline = clock.Steady() + handshakeTimeout;
  if (auto st = pc.SetReadDeadline(clock.Steady() + attemptTimeout); !st) return base::Fail(st.error());
  // The guard is built only after the first deadline is set. If that setting fails, nothing has
  // changed on the socket and the function returns before sending anything.
  clearDeadline guard{pc};

  base::Bytes buf(handshakeBufSize);
  for (int attempt = 1; attempt <= handshakeAttempts; ++attempt) {
    if (auto n = pc.WriteTo(msg1, raddr); !n) return base::Fail(n.error());
    while (true) {
      base::SockAddr from;
      auto n = pc.ReadFrom(buf, &from);
      if (!n) {
        // A timeout before the overall deadline resets the read deadline, ignoring whether that
        // works, and resends. At or past the deadline, the socket's own timeout error is returned.
        // With no answer, sends go out at 0 to 4 s, and the fifth timeout lands at exactly 5 s,
        // which is not before the deadline.
        if (n.error().Is(base::ErrTimeout) && clock.Steady() < deadline) {
          (void)pc.SetReadDeadline(clock.Steady() + attemptTimeout);
          break;  // next attempt
        }
        return base::Fail(n.error());
      }
      // Strays neither resend nor move the deadline.
      if (!(from == raddr) || *n == 0 || buf[0] != typeHandshakeResp) continue;
      // The type byte is skipped. Any failure here, such as a forged or short reply, ends the
      // handshake at once instead of waiting for another answer.
      auto res = hs->ReadMessage2(base::ByteSpan(buf.data() + 1, *n - 1));
      if (!res) return base::Fail(res.error());
      // With true, cs1 comes back first and goes to newPeer first. The tests show cs1 sealing
      // outgoing datagrams and cs2 opening incoming ones.
      auto states = splitStates(true, std::move(res->cs1), std::move(res->cs2));
      if (!states) return base::Fail(states.error());
      return newPeer(std::move(states->first), std::move(states->second), serverPub, "");
    }
  }
  // This is reached only when all five attempts time out before the overall deadline, for example
  // when each read times out at once on a stale deadline.
  return base::Fail(errHandshakeTimedOut);
}

}  // namespace

base::Result<std::unique_ptr<base::PacketConn>> Client(std::unique_ptr<base::UdpSocket>& pc,
                                                       const base::SockAddr& raddr,
                                                       const Keypair& priv,
                                                       const Key& serverPub) {
  if (!pc) return base::Fail(errNoSocket);
  auto peer = handshake(*pc, raddr, priv, serverPub, ClientOptions{});
  if (!peer) return base::Fail(peer.error());
  // The socket is taken from the caller only now, after success, converting the UdpSocket pointer
  // to a PacketConn one.
  std::unique_ptr<base::PacketConn> owned(std::move(pc));
  return std::unique_ptr<base::PacketConn>(
      std::make_unique<clientConn>(std::move(owned), raddr, std::move(*peer)));
}

base::Result<std::unique_ptr<base::PacketConn>> ClientWith(std::unique_ptr<base::PacketConn>& pc,
                                                           const base::SockAddr& raddr,
                                                           const Keypair& priv,
                                                           const Key& serverPub,
                                                           const ClientOptions& opts) {
  if (!pc) return base::Fail(errNoSocket);
  auto peer = handshake(*pc, raddr, priv, serverPub, opts);
  if (!peer) return base::Fail(peer.error());
  return std::unique_ptr<base::PacketConn>(
      std::make_unique<clientConn>(std::move(pc), raddr, std::move(*peer)));
}

}  // namespace tarvosel::noisetun
