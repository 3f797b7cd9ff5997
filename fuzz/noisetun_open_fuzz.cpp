// Datagrams from the network go through open and the replay window before
// anything else looks at them. The input is split into datagrams (a mode
// byte, a length byte, the bytes); the mode chooses whether a chunk is opened
// raw (malformed, forged) or sealed first (valid, then replayed), and every
// chunk of eight bytes or more also drives a replay window directly.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/base/bytes.h"
#include "internal/noisetun/peer.h"

using namespace tarvosel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  noisetun::Key k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  auto sender = noisetun::newPeer(std::make_unique<noisetun::CipherState>(k2),
                                  std::make_unique<noisetun::CipherState>(k1), k1, "s");
  auto receiver = noisetun::newPeer(std::make_unique<noisetun::CipherState>(k1),
                                    std::make_unique<noisetun::CipherState>(k2), k2, "");
  noisetun::replayWindow window;
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t mode = data[i++];
    std::size_t len = i < size ? data[i++] : 0;
    if (len > size - i) len = size - i;
    base::ByteSpan chunk(data + i, len);
    i += len;
    if (mode & 1) {
      // A genuine datagram carrying the chunk; with bit 1 set, its counter's
      // low byte is flipped by the mode's upper bits (a forgery unless they
      // are zero). A genuine one must open to the chunk, and only once.
      auto d = sender->seal(chunk);
      if (!d) continue;
      if (mode & 2 && d->size() >= 12) (*d)[11] ^= static_cast<std::uint8_t>(mode >> 2);
      auto pt = receiver->open(*d);
      if (pt && !(mode & 2)) {
        if (*pt != base::Bytes(chunk.begin(), chunk.end())) __builtin_trap();
        if (receiver->open(*d)) __builtin_trap();  // a replay must never pass
      }
    } else {
      (void)receiver->open(chunk);
      base::Bytes copy(chunk.begin(), chunk.end());
      (void)receiver->openInPlace(copy);
    }
    if (len >= 8) (void)window.CheckAndMark(base::LoadBE64(chunk.data()));
  }
  return 0;
}
