// An in-memory datagram link for tests: two connected PacketConn ends that
// lose and reorder datagrams by a seeded generator, so a failing run can be
// replayed exactly. Nothing sleeps; datagrams are delivered at once.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "internal/base/stream.h"

namespace tarvosel::kcp {

struct LinkOptions {
  std::uint64_t seed = 1;
  double loss = 0;     // chance that a datagram vanishes, each direction
  double reorder = 0;  // chance that a datagram is held back behind the next one
  std::size_t queue_limit = 4096;  // datagrams waiting per direction; more are dropped
};

struct LinkEnds {
  std::unique_ptr<base::PacketConn> a, b;
  base::SockAddr addr_a, addr_b;
};

LinkEnds NewLossyLink(const LinkOptions& opts);

}  // namespace tarvosel::kcp
