/*
 * Builds one tunnel session in layers. The key texts are parsed first, so bad keys fail before any
 * network work. Then the relay name is resolved, one address is picked, a UDP socket of matching
 * family is opened, and the Noise client handshake runs over it. A KCP session with a random
 * conversation id and error-correction shards goes on top, and finally a client multiplexer. Each
 * layer is handed the one below by move.
 */
#include "internal/relay/dial.h"

#include "internal/base/bytes.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/udp.h"
#include "internal/kcp/session.h"
#include "internal/noisetun/client.h"
#include "internal/noisetun/keys.h"
#include "internal/tunnel/settings.h"

namespace tarvosel::relay {

base::Result<base::SockAddr> pickRelayAddr(std::string_view hostport,
                                           const std::vector<base::SockAddr>& resolved) {
  if (resolved.empty()) return base::Fail(base::Errorf("no addresses for %s", hostport));
  // A host in brackets, as in "[2001:db8::1]:7000", marks an IPv6 literal; any other form prefers
  // IPv4.
  bool wantV6 = !hostport.empty() && hostport.front() == '[';
  for (const auto& a : resolved) {
    // is4or4in6 also counts an IPv4-mapped IPv6 address as IPv4.
    if (wantV6 ? !a.ip.is4or4in6() : a.ip.is4or4in6()) return a;
  }
  return resolved.front();
}

base::Result<std::shared_ptr<smux::Session>> DialTunnel(const Config& cfg) {
  return DialTunnelWith(cfg, tunnel::MuxConfig());
}

base::Result<std::shared_ptr<smux::Session>> DialTunnelWith(const Config& cfg,
                                                            const smux::Config& muxCfg) {
  auto kp = noisetun::ParsePrivateKey(cfg.PrivateKey);
  if (!kp) return base::Fail(base::Errorf("parse private-key: %w", kp.error()));
  auto spub = noisetun::DecodeKey(cfg.ServerPubkey);
  if (!spub) return base::Fail(base::Errorf("parse server-pubkey: %w", spub.error()));

  auto resolved = base::ResolveHostPort(cfg.RelayAddr);
  if (!resolved) return base::Fail(resolved.error());
  auto raddr = pickRelayAddr(cfg.RelayAddr, *resolved);
  if (!raddr) return base::Fail(raddr.error());
  bool v4 = raddr->ip.is4or4in6();
  // Unmapping turns a mapped address into plain IPv4 so it suits the IPv4-only socket opened next.
  if (v4) raddr->ip = raddr->ip.Unmap();

  auto sock = base::UdpSocket::Open(v4 ? base::UdpSocket::Family::kIPv4Only
                                       : base::UdpSocket::Family::kDualStack);
  if (!sock) return base::Fail(sock.error());
  // A buffer size that cannot be set is only logged; the dial goes on.
  if (auto r = (*sock)->SetReadBuffer(tunnel::SockBuf); !r) base::Logf("SetReadBuffer: %v", r.error());
  if (auto r = (*sock)->SetWriteBuffer(tunnel::SockBuf); !r) base::Logf("SetWriteBuffer: %v", r.error());

  // On failure the socket stays with us and closes as it goes out of scope.
  auto sealed = noisetun::Client(*sock, *raddr, *kp, *spub);
  if (!sealed) return base::Fail(sealed.error());

  std::uint8_t convBytes[4];
  // The handshake has already succeeded here, so the sealed connection is closed before returning.
  if (auto r = base::RandomBytes(convBytes); !r) {
    (void)(*sealed)->Close();
    return base::Fail(r.error());
  }
  // The conversation id is the four random bytes read little-endian.
  std::uint32_t conv = base::LoadLE32(convBytes);

  auto ks = kcp::NewClientSession(conv, tunnel::DefaultDataShards, tunnel::DefaultParityShards,
                                  std::move(*sealed), *raddr);
  if (!ks) return base::Fail(ks.error());
  tunnel::TuneSession(**ks);

  // A refused multiplexer drops the transport, which closes everything below.
  auto mux = smux::Session::Client(std::move(*ks), muxCfg);
  if (!mux) return base::Fail(mux.error());
  return *mux;
}

}  // namespace tarvosel::relay
