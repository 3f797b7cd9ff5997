// Handshake message 2 comes from the network before anything is
// authenticated. Reading it must fail cleanly on anything but the genuine
// answer; the input is the message after the type byte.
#include <cstddef>
#include <cstdint>

#include "internal/noisetun/handshake.h"

using namespace tarvosel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  noisetun::Key cs{}, ce{}, ss{};
  cs.fill(1);
  ce.fill(2);
  ss.fill(3);
  static const noisetun::Keypair client = *noisetun::KeypairFromPrivate(cs);
  static const noisetun::Key serverPub = noisetun::KeypairFromPrivate(ss)->Public;
  auto hs = noisetun::initiatorState(client, serverPub, ce);
  if (!hs) __builtin_trap();
  base::Bytes m1;
  if (!hs->WriteMessage1(m1, {})) __builtin_trap();
  auto r = hs->ReadMessage2(base::ByteSpan(data, size));
  if (r && (!r->cs1 || !r->cs2)) __builtin_trap();
  return 0;
}
