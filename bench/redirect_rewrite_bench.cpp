// The capture loop's per-packet work on one core: header checks, the table
// write or read, the rewrite and the full checksum recomputation, for both
// directions of a connection. Reports packets per second.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/redirect/capture.h"

namespace {

using namespace tarvosel;

std::vector<std::uint8_t> packet(std::array<std::uint8_t, 4> src, std::uint16_t sport,
                                 std::array<std::uint8_t, 4> dst, std::uint16_t dport,
                                 std::size_t payload) {
  std::vector<std::uint8_t> p(40 + payload);
  p[0] = 0x45;
  base::StoreBE16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 6;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  base::StoreBE16(p.data() + 20, sport);
  base::StoreBE16(p.data() + 22, dport);
  p[32] = 0x50;
  p[33] = 0x18;
  return p;
}

void BM_RewriteRoundTrip(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  redirect::natTable table;
  // A table as full as a busy game session makes it.
  for (std::uint16_t i = 0; i < 64; ++i) table.put({203, 0, 113, 7}, static_cast<std::uint16_t>(40000 + i), 8000);
  const auto up = packet({10, 0, 0, 2}, 50000, {203, 0, 113, 7}, 8000, payload);
  const auto down = packet({10, 0, 0, 2}, 49152, {203, 0, 113, 7}, 50000, payload);
  std::vector<std::uint8_t> buf(redirect::recvBuf);
  windivert::Address a;
  for (auto _ : state) {
    for (const auto* src : {&up, &down}) {
      std::copy(src->begin(), src->end(), buf.begin());  // the receive's copy
      std::span<std::uint8_t> p(buf.data(), src->size());
      a.SetOutbound(true);
      if (redirect::rewritePacket(p, a, table, 49152) == redirect::verdict::rewritten) {
        (void)windivert::RecomputeChecksums(p);
      }
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 *
                          static_cast<std::int64_t>(up.size()));
}
BENCHMARK(BM_RewriteRoundTrip)->Arg(0)->Arg(1360);

}  // namespace
