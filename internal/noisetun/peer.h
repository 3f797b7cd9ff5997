// Sealed transport datagrams: every UDP datagram after the handshake.
//
//   offset  size  field
//   0       1     type, always 3
//   1       3     reserved, always 0 (anything else is dropped)
//   4       8     counter, unsigned, big-endian
//   12      n     ChaCha20-Poly1305 ciphertext of the n-byte payload
//   12+n    16    Poly1305 tag
//
// The nonce is 4 zero bytes and the counter little-endian; the associated
// data is the 12 header bytes as sent. With the tunnel's KCP settings a
// payload is at most 1322 bytes, so a datagram at most 1350.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/noisetun/cipherstate.h"
#include "internal/noisetun/keys.h"
#include "internal/noisetun/replay.h"

namespace tarvosel::noisetun {

// wire: must match the relay.
inline constexpr std::uint8_t typeHandshakeInit = 1;
inline constexpr std::uint8_t typeHandshakeResp = 2;
inline constexpr std::uint8_t typeTransport = 3;
inline constexpr std::size_t transportHeaderSize = 12;
inline constexpr std::size_t transportOverhead = transportHeaderSize + tagSize;

// A malformed or replayed datagram ("drop packet").
extern const base::Error errDrop;

// The keys, counters and replay window of one tunnel session. seal and open
// may run on different threads at once. Each direction has its own lock:
// seals serialise among themselves and opens among themselves, but the
// reader opening a datagram never waits for the sender sealing one.
class securePeer {
 public:
  // send encrypts client to server (the split's first state), recv decrypts
  // server to client (the second).
  securePeer(std::unique_ptr<CipherState> send, std::unique_ptr<CipherState> recv, const Key& pub,
             std::string name, const base::Clock& clock = base::SystemClock());

  // The datagram for plaintext, in a new list. A failed seal (only at the
  // reserved counter) does not use up the counter.
  base::Result<base::Bytes> seal(base::ByteSpan plaintext);
  // The plaintext of datagram, in a new list; errDrop for a malformed or
  // replayed datagram, the cipher's error for one that fails authentication.
  base::Result<base::Bytes> open(base::ByteSpan datagram);

  // The same without allocating: sealInto writes plaintext.size() +
  // transportOverhead bytes to out; openInPlace decrypts the datagram over
  // itself and returns the plaintext's length (at datagram + 12).
  base::Status sealInto(base::ByteSpan plaintext, std::span<std::uint8_t> out);
  base::Result<std::size_t> openInPlace(std::span<std::uint8_t> datagram);

  // Kept for a server-side peer table; the client only writes them.
  const Key& pub() const { return pub_; }
  const std::string& name() const { return name_; }
  base::SteadyTime lastSeen() {
    std::lock_guard lock(recvMu_);
    return lastSeen_;
  }

 private:
  friend struct securePeerTestAccess;
  static bool headerOk(base::ByteSpan datagram);
  base::Status openTo(base::ByteSpan datagram, std::span<std::uint8_t> out);

  std::mutex sendMu_;  // send_ and sendCounter_
  std::unique_ptr<CipherState> send_;
  std::uint64_t sendCounter_ = 0;
  std::mutex recvMu_;  // recv_, replay_ and lastSeen_
  std::unique_ptr<CipherState> recv_;
  replayWindow replay_;
  Key pub_;
  std::string name_;
  const base::Clock& clock_;
  base::SteadyTime lastSeen_;
};

// Made at the end of the handshake.
std::unique_ptr<securePeer> newPeer(std::unique_ptr<CipherState> send,
                                    std::unique_ptr<CipherState> recv, const Key& pub,
                                    std::string name);

}  // namespace tarvosel::noisetun
