// Arbitrary decoded trees into the target-health readers: the fuzzer's bytes
// are framed as one game message (whatever it nests), decoded as the
// observer would, and every reader runs over every node. None may read
// outside its element list or fail other than by not reading.
#include <cstddef>
#include <cstdint>

#include "internal/mabimsg/node.h"
#include "internal/targethealth/readers.h"

using namespace tarvosel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t next = 0;
  auto nodes = mabimsg::DiscoverPacketNodes({data, size}, mabimsg::PeerToClient, {0, size}, 0, next);
  const auto table = targethealth::BuildNodeTable(nodes);
  for (const auto& n : nodes) {
    targethealth::parseAppearance(n.Elements);
    targethealth::parseAppearanceBatch(n.Elements);
    targethealth::parseDisappearBatch(n.Elements);
    targethealth::parseStats(n.Elements);
    targethealth::parseCombatPack(n.Elements, table);
    targethealth::parseCombatAction(n.Elements, 85);
    targethealth::parseCombatAction(n.Elements, 86);
  }
  return 0;
}
