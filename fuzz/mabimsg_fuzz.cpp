// Game messages from outside: the parser and the message tree must turn any
// bytes into nodes or nothing, never read outside them, and number nodes
// consistently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/mabimsg/node.h"

using namespace tarvosel::mabimsg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> b(data, size);
  auto p = parseMabinogiPacket(b);
  if (p) {
    if (p->packetLen > static_cast<std::int64_t>(size)) std::abort();
    if (static_cast<std::int64_t>(p->elements.size()) != p->elementCount) std::abort();
  }
  (void)parsePacketWithFormat(b, HeaderKr72);
  (void)parsePacketWithFormat(b, HeaderVarInt);

  std::uint64_t next = 5;
  auto nodes = DiscoverPacketNodes(b, PeerToClient, {0, size + 6}, 6, next);
  if (next != 5 + nodes.size()) std::abort();
  if (!nodes.empty() && !p) std::abort();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const PacketNode& n = nodes[i];
    if (n.NodeID != 5 + i) std::abort();  // pre-order, no gaps
    if (n.NestingDepth >= maxRecursionDepth) std::abort();
    if (n.PacketRangeInStream.End > 6 + size) std::abort();
    if (n.HasParent && n.ParentNodeID >= n.NodeID) std::abort();
    for (const auto& e : n.Elements) {
      if (e.NestedNodeIDs.size() > 1) std::abort();
      if (auto id = AsBinChildID(e); id && (*id <= n.NodeID || *id >= next)) std::abort();
    }
    Cursor c = NewCursor(n.Elements);
    while (!c.IsEnd()) {
      if (!c.NextByteU8() && !c.NextShortU16() && !c.NextInt() && !c.NextLongU64() &&
          !c.NextFloat() && !c.NextString() && !c.NextBinChildID()) {
        // none, NaN floats and bins without a child are stepped over by kind.
        if (!c.KindAt(0)) std::abort();
        break;
      }
    }
  }
  return 0;
}
