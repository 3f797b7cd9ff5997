#include "internal/noisetun/conn.h"

#include <algorithm>
#include <cstring>

namespace tarvosel::noisetun {

clientConn::clientConn(std::unique_ptr<base::PacketConn> pc, const base::SockAddr& raddr,
                       std::unique_ptr<securePeer> peer)
    : pc_(std::move(pc)), raddr_(raddr), peer_(std::move(peer)) {}

base::Result<std::size_t> clientConn::ReadFrom(std::span<std::uint8_t> buf, base::SockAddr* from) {
  std::lock_guard lock(readMu_);
  const std::size_t want = buf.size() + readSlack;
  if (rbuf_.size() < want) rbuf_.resize(want);
  std::span<std::uint8_t> rb(rbuf_.data(), want);
  while (true) {
    base::SockAddr src;
    auto n = pc_->ReadFrom(rb, &src);
    if (!n) return base::Fail(n.error());
    if (!(src == raddr_)) continue;
    auto pt = peer_->openInPlace(rb.first(*n));
    if (!pt) continue;  // malformed, replayed or forged: dropped without a word
    const std::size_t c = std::min(*pt, buf.size());
    if (c > 0) std::memcpy(buf.data(), rb.data() + transportHeaderSize, c);
    if (from) *from = raddr_;
    return c;
  }
}

base::Result<std::size_t> clientConn::WriteTo(std::span<const std::uint8_t> data,
                                              const base::SockAddr&) {
  auto d = peer_->seal(data);
  if (!d) return base::Fail(d.error());
  auto n = pc_->WriteTo(*d, raddr_);
  if (!n) return base::Fail(n.error());
  return data.size();
}

}  // namespace tarvosel::noisetun
