// clientConn: the datagram connection the tunnel's KCP session runs on.
// WriteTo seals and sends to the relay, ReadFrom returns only datagrams from
// the relay's address that opened cleanly (everything else, including late
// handshake answers, is skipped silently), and Close closes the socket.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/stream.h"
#include "internal/noisetun/peer.h"

namespace tarvosel::noisetun {

// ours: room a receive buffer keeps above the caller's buffer, enough for
// the 28-byte seal overhead with plenty to spare.
inline constexpr std::size_t readSlack = 540;

class clientConn final : public base::PacketConn {
 public:
  clientConn(std::unique_ptr<base::PacketConn> pc, const base::SockAddr& raddr,
             std::unique_ptr<securePeer> peer);

  // A plaintext longer than buf is cut to buf's size without error.
  base::Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, base::SockAddr* from) override;
  // As ReadFrom, for every datagram that is waiting (up to out.size()).
  base::Result<std::size_t> ReadBatch(std::span<Datagram> out) override;
  // The address is ignored: everything goes to the relay.
  base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> data,
                                    const base::SockAddr& to) override;
  base::Status WriteBatch(std::span<const std::span<const std::uint8_t>> datagrams,
                          const base::SockAddr& to) override;
  base::Status Close() override { return pc_->Close(); }
  base::SockAddr LocalAddr() const override { return pc_->LocalAddr(); }
  base::Status SetReadDeadline(std::optional<base::SteadyTime> t) override {
    return pc_->SetReadDeadline(t);
  }
  base::Status SetWriteDeadline(std::optional<base::SteadyTime> t) override {
    return pc_->SetWriteDeadline(t);
  }

  securePeer& peer() { return *peer_; }

 private:
  std::unique_ptr<base::PacketConn> pc_;
  base::SockAddr raddr_;
  std::unique_ptr<securePeer> peer_;
  // Receive and send buffers reused by every call, so a datagram costs no
  // allocation; reads are one at a time (the transport has one reader), and
  // so are writes (it has one sender at a time).
  std::mutex readMu_;
  std::vector<base::Bytes> rbufs_;
  std::vector<Datagram> rdgrams_;
  std::mutex writeMu_;
  std::vector<base::Bytes> wbufs_;
  std::vector<std::span<const std::uint8_t>> wviews_;
};

}  // namespace tarvosel::noisetun
