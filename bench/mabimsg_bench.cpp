// Decoding throughput of game traffic: the frame cutter and message tree over
// the channel scenario's server stream (appearances, stats, combat packs with
// nested actions, condition updates), and the whole observer path with its
// dispatch task. Reports MB/s and heap allocations per decoded message, and
// the observer's peak heap under wide frames and a slow handler.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "internal/mabimsg/tap.h"
#include "internal/tap/tee.h"
#include "tools/gametraffic/builder.h"
#include "tools/gametraffic/scenario.h"

// g++ 12 sees the malloc/free pair below through the replaced operators
// and takes it for a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> allocations{0};
// Heap bytes held through operator new, and the most held at once since the
// last resetPeak.
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void resetPeak() { peakBytes.store(liveBytes.load()); }

void release(void* p) noexcept {
  if (!p) return;
  liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const auto now = liveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                       std::memory_order_relaxed) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  for (auto peak = peakBytes.load(std::memory_order_relaxed);
       now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed);) {
  }
  return p;
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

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

// A handler that stalls over the first batch it gets, as a handler stuck on
// a lock or a slow device would, and counts what it saw.
class stallingHandler : public Handler {
 public:
  explicit stallingHandler(std::chrono::milliseconds stall) : stall_(stall) {}
  void OnConnClosed(const ConnInfo&) override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void OnPackets(const ConnInfo&, base::WallTime, const std::vector<PacketNode>&) override {
    if (batches_ == 0) std::this_thread::sleep_for(stall_);
    std::lock_guard lk(mu_);
    ++batches_;
    cv_.notify_all();
  }
  void WaitBatches(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return batches_ >= n; });
  }
  void WaitClosed() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
  }

 private:
  const std::chrono::milliseconds stall_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t batches_ = 0;  // written on the dispatch task only
  bool closed_ = false;
};

// The game side of the relayed connection: takes every byte, keeps none.
class discardingGameSide : public base::ReadWriteCloser {
 public:
  base::Result<std::size_t> Read(std::span<std::uint8_t>) override { return base::Fail(base::ErrEOF); }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override { return p.size(); }
  base::Status Close() override { return {}; }
};

// The relay writes state.range(0) wide frames (950 KB, 16,385 messages each)
// to the game client through the tee at once; the observer decodes them for
// a handler that stalls state.range(1) ms over the first batch, long enough
// for every frame to be decoded, so decoded batches pile up for as long as the
// observer lets them. peak_MB is the most heap held at once
// over the run, above what was held before it: the frames the tee queued
// plus whatever the observer keeps decoded.
void BM_TapWideFramesSlowHandler(benchmark::State& state) {
  const base::Bytes frame = gametraffic::WideFrame();
  const auto frames = static_cast<std::size_t>(state.range(0));
  std::int64_t peak = 0;
  for (auto _ : state) {
    auto handler = std::make_shared<stallingHandler>(std::chrono::milliseconds(state.range(1)));
    auto t = NewTap({handler});
    discardingGameSide game;
    const std::int64_t before = liveBytes.load();
    resetPeak();
    auto relayed = tap::Tee(game, t->NewConn("10.0.0.1:11020"), "10.0.0.1:11020");
    for (std::size_t i = 0; i < frames; ++i) benchmark::DoNotOptimize(relayed->Write(frame));
    handler->WaitBatches(frames);
    (void)relayed->Close();
    handler->WaitClosed();
    t.reset();
    peak = std::max(peak, peakBytes.load() - before);
  }
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_TapWideFramesSlowHandler)->Args({16, 10000})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
