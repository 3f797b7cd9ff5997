// Sealing and opening one full transport payload (1322 bytes, the KCP MTU),
// the per-datagram cost of the tunnel. Compare with
// `openssl speed -evp chacha20-poly1305 -bytes 1350`.
#include <benchmark/benchmark.h>

#include <memory>

#include "internal/noisetun/peer.h"

using namespace tarvosel;

namespace {

constexpr std::size_t payloadSize = 1322;

struct peers {
  std::unique_ptr<noisetun::securePeer> client, server;
  peers() {
    noisetun::Key k1{}, k2{};
    k1.fill(1);
    k2.fill(2);
    client = noisetun::newPeer(std::make_unique<noisetun::CipherState>(k1),
                               std::make_unique<noisetun::CipherState>(k2), k2, "");
    server = noisetun::newPeer(std::make_unique<noisetun::CipherState>(k2),
                               std::make_unique<noisetun::CipherState>(k1), k1, "c");
  }
};

void BM_Seal(benchmark::State& state) {
  peers p;
  base::Bytes pt(payloadSize, 0x5a);
  for (auto _ : state) {
    auto d = p.client->seal(pt);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadSize));
}
BENCHMARK(BM_Seal);

void BM_Open(benchmark::State& state) {
  peers p;
  base::Bytes pt(payloadSize, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    auto d = p.client->seal(pt);
    state.ResumeTiming();
    auto out = p.server->open(*d);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadSize));
}
BENCHMARK(BM_Open);

// The round a datagram makes: sealed on one side, opened on the other.
void BM_SealOpen(benchmark::State& state) {
  peers p;
  base::Bytes pt(payloadSize, 0x5a);
  for (auto _ : state) {
    auto d = p.client->seal(pt);
    auto out = p.server->open(*d);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadSize));
}
BENCHMARK(BM_SealOpen);

// The receive path without allocation, as clientConn runs it.
void BM_SealOpenInPlace(benchmark::State& state) {
  peers p;
  base::Bytes pt(payloadSize, 0x5a);
  base::Bytes d(payloadSize + noisetun::transportOverhead);
  for (auto _ : state) {
    (void)p.client->sealInto(pt, d);
    auto n = p.server->openInPlace(d);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadSize));
}
BENCHMARK(BM_SealOpenInPlace);

}  // namespace
