/*
 * Seals and opens transport datagrams for one session. sealInto writes the 12-byte header and
 * encrypts under the send state, using that header as associated data. open and openInPlace check
 * the header cheaply, then call openTo, which authenticates under the receive lock before marking
 * the counter in the replay window. The send side uses sendMu_ and the receive side uses recvMu_,
 * so the two directions never wait on each other.
 */
#include "internal/noisetun/peer.h"

#include <cstring>

namespace tarvosel::noisetun {

const base::Error errDrop = base::Error::New("drop packet");

securePeer::securePeer(std::unique_ptr<CipherState> send, std::unique_ptr<CipherState> recv,
                       const Key& pub, std::string name, const base::Clock& clock)
    : send_(std::move(send)),
      recv_(std::move(recv)),
      pub_(pub),
      name_(std::move(name)),
      clock_(clock),
      lastSeen_(clock.Steady()) {}

std::unique_ptr<securePeer> newPeer(std::unique_ptr<CipherState> send,
                                    std::unique_ptr<CipherState> recv, const Key& pub,
                                    std::string name) {
  return std::make_unique<securePeer>(std::move(send), std::move(recv), pub, std::move(name));
}

base::Status securePeer::sealInto(base::ByteSpan plaintext, std::span<std::uint8_t> out) {
  // The output length must be exact: for 100 bytes of plaintext it is 12 + 100 + 16 = 128.
  if (out.size() != plaintext.size() + transportOverhead) {
    return base::Fail(base::Error::New("seal: output size does not match"));
  }
  std::lock_guard lock(sendMu_);
  std::uint8_t* h = out.data();
  h[0] = typeTransport;
  h[1] = h[2] = h[3] = 0;
  // The counter is read and written under sendMu_, so concurrent seals never share a counter.
  base::StoreBE64(h + 4, sendCounter_);
  auto st = send_->SealAt(sendCounter_, out.first(transportHeaderSize), plaintext,
                          out.subspan(transportHeaderSize));
  if (!st) return st;
  // The counter advances only after a successful seal, so a refused seal leaves it for the next
  // attempt.
  ++sendCounter_;
  return {};
}

base::Result<base::Bytes> securePeer::seal(base::ByteSpan plaintext) {
  base::Bytes out(plaintext.size() + transportOverhead);
  auto st = sealInto(plaintext, out);
  if (!st) return base::Fail(st.error());
  return out;
}

bool securePeer::headerOk(base::ByteSpan d) {
  // The length test admits a 28-byte datagram, which is an empty payload with its header and tag.
  return d.size() >= transportOverhead && d[0] == typeTransport && d[1] == 0 && d[2] == 0 &&
         d[3] == 0;
}

base::Status securePeer::openTo(base::ByteSpan d, std::span<std::uint8_t> out) {
  // The counter is read before the lock because it comes from the caller's datagram, not from
  // shared state.
  const std::uint64_t counter = base::LoadBE64(d.data() + 4);
  std::lock_guard lock(recvMu_);
  // Authenticate before touching the window, so a forged datagram can neither
  // move it nor use up the genuine datagram's counter.
  auto st = recv_->OpenAt(counter, d.first(transportHeaderSize), d.subspan(transportHeaderSize), out);
  if (!st) return st;
  if (!replay_.CheckAndMark(counter)) return base::Fail(errDrop);
  // lastSeen_ moves only for datagrams that both authenticate and pass the replay check.
  lastSeen_ = clock_.Steady();
  return {};
}

base::Result<std::size_t> securePeer::openInPlace(std::span<std::uint8_t> d) {
  // The cheap checks come before the lock and before any cryptography.
  if (!headerOk(d)) return base::Fail(errDrop);
  // For a 128-byte datagram n is 100; the plaintext overwrites the ciphertext at bytes 12 to 111.
  const std::size_t n = d.size() - transportOverhead;
  auto st = openTo(d, d.subspan(transportHeaderSize, n));
  if (!st) return base::Fail(st.error());
  return n;
}

base::Result<base::Bytes> securePeer::open(base::ByteSpan datagram) {
  if (!headerOk(datagram)) return base::Fail(errDrop);
  base::Bytes out(datagram.size() - transportOverhead);
  auto st = openTo(datagram, out);
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace tarvosel::noisetun
