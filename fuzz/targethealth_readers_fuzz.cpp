// Arbitrary decoded trees into the target-health readers and tracker. The
// fuzzer's bytes are used twice: decoded as a game message (as the observer
// would), and read as a direct description of a batch of nodes (opcodes from
// the ones the tracker reads, elements of every kind, bins naming any node),
// which reaches the readers' deeper items far sooner than raw bytes do.
// Nothing may read outside an element list or fail other than by not
// reading.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "internal/mabimsg/node.h"
#include "internal/targethealth/readers.h"
#include "internal/targethealth/tracker.h"

using namespace tarvosel;

namespace {

class Bytes {
 public:
  Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool empty() const { return n_ == 0; }
  std::uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *d_++;
  }
  std::uint64_t u64(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | u8();
    return v;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
};

constexpr std::uint32_t kOpcodes[] = {21004, 21005, 21300, 21301, 21500, 30002, 31012, 31014};

std::vector<mabimsg::PacketNode> describedBatch(Bytes& in) {
  std::vector<mabimsg::PacketNode> nodes(1 + in.u8() % 6);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto& n = nodes[i];
    n.NodeID = i;
    n.StreamDirection = mabimsg::PeerToClient;
    n.HasParent = i > 0 && (in.u8() & 1);
    n.Opcode = kOpcodes[in.u8() % std::size(kOpcodes)];
    n.MessageID = in.u8() % 4;
    const std::size_t count = in.u8() % 48;
    for (std::size_t k = 0; k < count && !in.empty(); ++k) {
      mabimsg::Element e;
      e.Index = static_cast<std::int64_t>(k);
      auto& v = e.Value;
      v.Type = static_cast<mabimsg::ElementType>(in.u8() % 8);
      switch (v.Type) {
        case mabimsg::ElemByte: v.Byte = static_cast<std::int8_t>(in.u8() % 8); break;
        case mabimsg::ElemShort: v.Short = static_cast<std::int16_t>(in.u64(2)); break;
        case mabimsg::ElemInt: v.Int = static_cast<std::int32_t>(in.u64(1)) - 8; break;
        case mabimsg::ElemLong: v.Long = static_cast<std::int64_t>(in.u8() % 4); break;
        case mabimsg::ElemFloat: {
          v.FloatBits = static_cast<std::uint32_t>(in.u64(4));
          float f;
          std::memcpy(&f, &v.FloatBits, sizeof f);
          v.Float = mabimsg::isInfOrNaNBits(v.FloatBits) ? 0 : f;
          break;
        }
        case mabimsg::ElemString: v.String = "s"; break;
        case mabimsg::ElemBin: {
          const int ids = in.u8() % 3;
          for (int j = 0; j < ids; ++j) e.NestedNodeIDs.push_back(in.u8() % 8);
          break;
        }
        default: break;
      }
      n.Elements.push_back(std::move(e));
    }
  }
  return nodes;
}

void readAll(const std::vector<mabimsg::PacketNode>& nodes) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One tracker for the run, with entity 1 as the local character, so that
  // combat packs select targets too.
  static auto players = [] {
    auto p = localplayer::New();
    mabimsg::PacketNode login;
    login.StreamDirection = mabimsg::PeerToClient;
    login.Opcode = localplayer::opChannelLoginR;
    mabimsg::Element ok, id;
    ok.Value.Type = mabimsg::ElemByte;
    ok.Value.Byte = 1;
    id.Value.Type = mabimsg::ElemLong;
    id.Value.Long = static_cast<std::int64_t>(localplayer::characterIDRange | 1);
    login.Elements = {ok, id};
    p->OnPackets({1, "fuzz"}, base::WallTime{}, {login});
    return p;
  }();
  static targethealth::Tracker tracker(players, [](const targethealth::Snapshot&) {});

  std::uint64_t next = 0;
  auto decoded = mabimsg::DiscoverPacketNodes({data, size}, mabimsg::PeerToClient, {0, size}, 0, next);
  readAll(decoded);
  tracker.OnPackets({1, "fuzz"}, base::WallTime{}, decoded);

  Bytes in(data, size);
  auto described = describedBatch(in);
  readAll(described);
  tracker.OnPackets({1, "fuzz"}, base::WallTime{}, described);
  if (size > 0 && data[0] == 0xff) tracker.OnConnClosed({1, "fuzz"});
  return 0;
}
