/*
 * Implements clientConn. Reads pull raw datagrams from the wrapped connection into its own
 * enlarged buffers, keep only those from the relay that open in place, and copy their plaintext
 * into the caller's buffers. Writes are sealed into reused buffers and handed to the wrapped
 * connection in chunks. ReadFrom and WriteTo are single-datagram wrappers over ReadBatch and
 * WriteBatch.
 */
#include "internal/noisetun/conn.h"

#include <algorithm>
#include <cstring>

namespace tarvosel::noisetun {

clientConn::clientConn(std::unique_ptr<base::PacketConn> pc, const base::SockAddr& raddr,
                       std::unique_ptr<securePeer> peer)
    : pc_(std::move(pc)), raddr_(raddr), peer_(std::move(peer)) {}

namespace {
// Ours: datagrams taken from the socket, or sealed and handed to it, in one go.
constexpr std::size_t kMaxBatch = 64;
}  // namespace

base::Result<std::size_t> clientConn::ReadFrom(std::span<std::uint8_t> buf, base::SockAddr* from) {
  Datagram d{buf};
  auto n = ReadBatch({&d, 1});
  if (!n) return base::Fail(n.error());
  if (from) *from = d.from;
  return d.len;
}

base::Result<std::size_t> clientConn::ReadBatch(std::span<Datagram> out) {
  std::lock_guard lock(readMu_);
  const std::size_t count = std::min(out.size(), kMaxBatch);
  if (count == 0) return std::size_t{0};
  if (rbufs_.size() < count) rbufs_.resize(count);
  rdgrams_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Each raw buffer is the caller's size plus readSlack, which leaves room for the seal overhead
    // when the plaintext fills the caller's buffer.
    const std::size_t want = out[i].buf.size() + readSlack;
    if (rbufs_[i].size() < want) rbufs_[i].resize(want);
    rdgrams_[i] = Datagram{{rbufs_[i].data(), want}};
  }
  // The loop runs until at least one datagram survives, so a batch made only of dropped datagrams
  // never returns zero. got never exceeds count, which is at most out.size().
  while (true) {
    auto n = pc_->ReadBatch(rdgrams_);
    if (!n) return base::Fail(n.error());
    std::size_t got = 0;
    for (std::size_t i = 0; i < *n; ++i) {
      Datagram& r = rdgrams_[i];
      if (!(r.from == raddr_)) continue;
      auto pt = peer_->openInPlace(r.buf.first(r.len));
      if (!pt) continue;  // malformed, replayed or forged: dropped without a word
      Datagram& o = out[got++];
      o.len = std::min(*pt, o.buf.size());
      // The plaintext sits transportHeaderSize bytes into the raw buffer, and anything beyond
      // o.buf's size is dropped.
      if (o.len > 0) std::memcpy(o.buf.data(), r.buf.data() + transportHeaderSize, o.len);
      o.from = raddr_;
    }
    if (got > 0) return got;
  }
}

base::Result<std::size_t> clientConn::WriteTo(std::span<const std::uint8_t> data,
                                              const base::SockAddr& to) {
  std::span<const std::uint8_t> one[] = {data};
  auto st = WriteBatch(one, to);
  if (!st) return base::Fail(st.error());
  // This reports the plaintext length, not the sealed size that was sent.
  return data.size();
}

base::Status clientConn::WriteBatch(std::span<const std::span<const std::uint8_t>> datagrams,
                                    const base::SockAddr&) {
  std::lock_guard lock(writeMu_);
  // Sealed and sent kMaxBatch at a time, so the buffers stay few and warm
  // however long the batch.
  for (std::size_t start = 0; start < datagrams.size(); start += kMaxBatch) {
    const std::size_t count = std::min(datagrams.size() - start, kMaxBatch);
    if (wbufs_.size() < count) wbufs_.resize(count);
    // wviews_ is rebuilt for each chunk, so a batch of 130 datagrams goes out as 64, 64 and 2.
    wviews_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      base::Bytes& b = wbufs_[i];
      b.resize(datagrams[start + i].size() + transportOverhead);
      if (auto st = peer_->sealInto(datagrams[start + i], b); !st) {
        // What was sealed before the failure still goes out, in order.
        if (auto w = pc_->WriteBatch(wviews_, raddr_); !w) return w;
        return st;
      }
      wviews_.push_back(b);
    }
    if (auto w = pc_->WriteBatch(wviews_, raddr_); !w) return w;
  }
  return {};
}

}  // namespace tarvosel::noisetun
