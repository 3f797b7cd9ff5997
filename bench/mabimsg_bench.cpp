// Decoding throughput of game traffic: the frame cutter and message tree over
// the channel scenario's server stream (appearances, stats, combat packs with
// nested actions, condition updates), and the whole observer path with its
// dispatch task. Reports MB/s and heap allocations per decoded message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/mabimsg/tap.h"
#include "tools/gametraffic/scenario.h"

// g++ 12 sees the malloc/free pair below through the replaced operators
// and takes it for a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tarvosel;
using namespace tarvosel::mabimsg;

// The scenario's server frames without the seed, repeated to about 1 MiB.
base::Bytes typicalStream() {
  const auto s = gametraffic::ChannelScenario();
  base::Bytes frames(s.serverToClient.begin() + 4, s.serverToClient.end());
  base::Bytes out;
  while (out.size() < (1u << 20)) out.insert(out.end(), frames.begin(), frames.end());
  return out;
}

void BM_DecodeFrames(benchmark::State& state) {
  const base::Bytes stream = typicalStream();
  std::uint64_t messages = 0;
  const std::uint64_t allocsBefore = allocations.load();
  for (auto _ : state) {
    std::uint64_t next = 0;
    std::span<const std::uint8_t> rest(stream);
    std::uint64_t offset = 0;
    while (auto f = parseTransportFrame(rest, offset)) {
      auto payload = rest.subspan(6, f->size - 6);
      auto nodes = DiscoverPacketNodes(payload, PeerToClient, f->frameRange, f->payloadRange.Start, next);
      messages += nodes.size();
      benchmark::DoNotOptimize(nodes.data());
      rest = rest.subspan(f->size);
      offset += f->size;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["allocs/msg"] =
      static_cast<double>(allocations.load() - allocsBefore) / static_cast<double>(messages ? messages : 1);
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeFrames)->Unit(benchmark::kMillisecond);

class nullHandler : public Handler {
 public:
  void OnConnClosed(const ConnInfo&) override {}
  void OnPackets(const ConnInfo&, base::WallTime, const std::vector<PacketNode>& nodes) override {
    benchmark::DoNotOptimize(nodes.data());
  }
};

// Through the observer as the tee feeds it: 16 KiB writes, events queued and
// handed to a handler on the dispatch task.
void BM_TapStream(benchmark::State& state) {
  const base::Bytes stream = typicalStream();
  auto t = NewTap({std::make_shared<nullHandler>()});
  for (auto _ : state) {
    auto c = t->NewConn("10.0.0.1:11020");
    auto& w = c->ClientToServer();
    std::span<const std::uint8_t> rest(stream);
    while (!rest.empty()) {
      const std::size_t n = std::min<std::size_t>(16384, rest.size());
      benchmark::DoNotOptimize(w.Write(rest.first(n)));
      rest = rest.subspan(n);
    }
    (void)c->Close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_TapStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
