// Transport frames from outside, split the way TCP pleases: any chunking of
// a stream must give the same batches as one whole write, and a stream that
// goes wrong must fail the same way.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/mabimsg/tap.h"

using namespace tarvosel;
using namespace tarvosel::mabimsg;

namespace {

// Each batch as a short digest: connection, first node, node count, frame.
class recorder : public Handler {
 public:
  void OnConnClosed(const ConnInfo& conn) override {
    std::lock_guard lk(mu_);
    closed_.push_back(conn.ID);
    cv_.notify_all();
  }
  void OnPackets(const ConnInfo& conn, base::WallTime, const std::vector<PacketNode>& nodes) override {
    std::lock_guard lk(mu_);
    const PacketNode& n = nodes.front();
    auto& d = digests_[conn.ID % 2];
    d += std::to_string(n.NodeID) + "/" + std::to_string(nodes.size()) + "/" +
         std::to_string(n.SourceFrameRange.Start) + "-" + std::to_string(n.SourceFrameRange.End) + "/" +
         std::to_string(n.Opcode) + ";";
  }
  // Waits for both closes, then hands back and clears the two digests.
  std::pair<std::string, std::string> Take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_.size() >= 2; });
    closed_.clear();
    auto out = std::make_pair(std::move(digests_[0]), std::move(digests_[1]));
    digests_[0].clear();
    digests_[1].clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> closed_;
  std::string digests_[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto rec = std::make_shared<recorder>();
  static auto t = NewTap({rec}).release();  // lives for the run, like the real one
  if (size < 2) return 0;
  const std::uint8_t step = data[0];
  const Direction dir = (data[1] & 1) ? PeerToClient : ClientToPeer;
  std::span<const std::uint8_t> stream(data + 2, size - 2);

  // Connection ids alternate odd/even, so each run's pair lands in both slots.
  auto whole = t->NewConn("w");
  auto chunked = t->NewConn("c");
  auto& ww = dir == PeerToClient ? whole->ServerToClient() : whole->ClientToServer();
  auto& cw = dir == PeerToClient ? chunked->ServerToClient() : chunked->ClientToServer();
  auto wr = ww.Write(stream);
  std::string wholeErr = wr ? "" : wr.error().Message();
  std::string chunkErr;
  std::size_t pos = 0, k = 0;
  while (pos < stream.size()) {
    std::size_t n = 1 + (static_cast<std::size_t>(step) * (k + 1) * 31 + k) % 97;
    n = std::min(n, stream.size() - pos);
    auto r = cw.Write(stream.subspan(pos, n));
    if (!r && chunkErr.empty()) chunkErr = r.error().Message();
    pos += n;
    ++k;
  }
  (void)whole->Close();
  (void)chunked->Close();
  auto [a, b] = rec->Take();
  if (a != b) std::abort();
  if (wholeErr != chunkErr) std::abort();
  return 0;
}
