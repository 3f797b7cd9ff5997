// The transport's costs: error-correction coding per packet, the KCP engine
// per MiB, and a loopback echo through our session against the Go library's
// echo server, side by side with the Go library's own client.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <thread>
#include <vector>

#include "internal/base/udp.h"
#include "internal/kcp/fec.h"
#include "internal/kcp/kcp.h"
#include "internal/kcp/kcpecho.h"
#include "internal/kcp/session.h"

namespace tarvosel::kcp {
namespace {

// Equals the engine MTU set below (1314) and is 8 bytes under the session MTU of 1322, the same as
// the 8 bytes of headroom the engine benchmark reserves.
constexpr std::size_t kPacketKcp = 1314;  // a full KCP packet at the tunnel's MTU

void BM_FecEncode(benchmark::State& state) {
  auto enc = FecEncoder::New(10, 3);
  // The buffer is kMaxPacket long because the encoded packet is built in place: the decode
  // benchmark writes the payload from offset 8 and keeps the first n bytes EncodeData returns.
  std::vector<std::uint8_t> pkt(kMaxPacket, 0x3C);
  std::uint32_t now = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize((*enc)->EncodeData(pkt.data(), kPacketKcp, now));
    benchmark::DoNotOptimize((*enc)->ParityCount());
  }
  // Bytes are counted as kPacketKcp payload bytes per call, not as the longer encoded packets or
  // the parity sent with them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketKcp));
  state.SetLabel("per data packet, parity included");
}
BENCHMARK(BM_FecEncode);

// Adds up the sizes of the packets the decoder hands on, so its output feeds the DoNotOptimize
// after the loop.
struct NullSink : FecSink {
  std::size_t n = 0;
  void OnKcpPacket(std::span<const std::uint8_t> p, bool) override { n += p.size(); }
};

// A group with one data packet lost: 9 data + 1 parity in, the lost one
// rebuilt. Reported per received packet.
void BM_FecDecodeWithLoss(benchmark::State& state) {
  auto enc = FecEncoder::New(10, 3);
  std::vector<std::vector<std::uint8_t>> group;
  std::vector<std::uint8_t> pkt(kMaxPacket);
  // Two groups' worth so seqids keep moving as the loop replays them.
  std::vector<std::vector<std::vector<std::uint8_t>>> groups;
  // 64 groups of 10 received packets each (9 data and 1 parity) make 640 Input calls per timed
  // pass.
  for (int g = 0; g < 64; ++g) {
    group.clear();
    for (int i = 0; i < 10; ++i) {
      // The fill byte g*10+i differs across the 10 packets of a group, so a rebuilt packet must
      // come out with its own contents.
      std::memset(pkt.data() + 8, g * 10 + i, kPacketKcp);
      const std::size_t n = (*enc)->EncodeData(pkt.data(), kPacketKcp, 0);
      // Index 3 is the packet taken as lost, so the decoder must rebuild it from the other nine
      // and the parity.
      if (i != 3) group.emplace_back(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // A single parity packet is enough to rebuild the one lost packet in the group.
    auto p = (*enc)->Parity(0);
    group.emplace_back(p.begin(), p.end());
    groups.push_back(group);
  }
  NullSink sink;
  std::size_t packets = 0;
  for (auto _ : state) {
    // Each pass makes a new decoder because the same groups are replayed with the same sequence
    // numbers; the decoder's construction is timed along with the packets.
    auto dec = FecDecoder::New(10, 3);
    for (const auto& g : groups) {
      for (const auto& p : g) (*dec)->Input(p, sink);
      packets += g.size();
    }
  }
  benchmark::DoNotOptimize(sink.n);
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.SetLabel("items = received packets, 1 in 10 rebuilt");
}
BENCHMARK(BM_FecDecodeWithLoss);

// Two engines wired back to back with nothing lost: send 1 MiB, flush,
// input on the far side, acks back. The engine's own cost per MiB.
struct Wire : KcpOutput {
  std::vector<std::vector<std::uint8_t>> pkts;
  std::size_t used = 0;
  // Keeps only the len bytes after the headroom, as the far side would receive them; the slots are
  // reused across rounds because used is reset to 0 instead of clearing pkts.
  void OnOutput(std::uint8_t* buf, std::size_t headroom, std::size_t len) override {
    if (used == pkts.size()) pkts.emplace_back();
    pkts[used].assign(buf + headroom, buf + headroom + len);
    ++used;
  }
};

void BM_KcpInputFlushPerMiB(benchmark::State& state) {
  Wire a_out, b_out;
  // Both engines use conversation 1, so each accepts the other's packets.
  Kcp a(1, &a_out), b(1, &b_out);
  for (Kcp* k : {&a, &b}) {
    k->SetHeadroom(8);
    k->SetMtu(1314);
    k->SetStreamMode(true);
    k->SetNoDelay(1, 10, 2, 1);
    k->SetWindowSize(256, 512);
  }
  std::vector<std::uint8_t> chunk(32768, 7), sink(65536);
  // A virtual clock that goes up by one each round; nothing sleeps, so the loop measures engine
  // work only.
  std::uint32_t now = 0;
  for (auto _ : state) {
    std::size_t sent = 0, got = 0;
    while (got < (1u << 20)) {
      // A 32 KiB chunk goes in only while fewer than 256 segments wait, which matches the send
      // window of 256; 1 MiB takes 32 chunks.
      if (sent < (1u << 20) && a.WaitSnd() < 256) {
        a.Send(chunk);
        sent += chunk.size();
      }
      a.Flush(now, false);
      for (std::size_t i = 0; i < a_out.used; ++i) b.Input(a_out.pkts[i], true, now);
      a_out.used = 0;
      b.Flush(now, true);
      while (std::size_t n = b.Recv(sink)) got += n;
      for (std::size_t i = 0; i < b_out.used; ++i) a.Input(b_out.pkts[i], true, now);
      b_out.used = 0;
      ++now;
    }
  }
  // Shifting left by 20 counts 1 MiB (1048576 bytes) per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_KcpInputFlushPerMiB)->Unit(benchmark::kMillisecond);

double ContextSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // RUSAGE_SELF covers every thread of this process, and the sum counts both voluntary and
  // involuntary switches.
  return static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
}

double UserSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // User plus system time; the microsecond sum can go past one million, and dividing by 1e6
  // carries it into seconds.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

constexpr std::uint64_t kEchoBytes = 64ull << 20;

// Our session over UDP loopback against the Go echo server: N MiB out and
// the same back. cpu_ms_per_MiB counts this process only (the server is the
// Go process), per MiB echoed.
void BM_LoopbackEcho(benchmark::State& state) {
  // loss_pct 5 becomes a drop rate of 0.05, passed to the echo server.
  const double drop = static_cast<double>(state.range(0)) / 100.0;
  auto srv = KcpEchoProcess::Start(TARVOSEL_KCPECHO, drop);
  if (!srv) {
    state.SkipWithError(srv.error().Message().c_str());
    return;
  }
  double cpu = 0, wall = 0, csw = 0, user = 0;
  // Pre-incremented before each use, so every iteration's session gets its own conversation id
  // against the same server, starting at 0x5EED0001.
  std::uint32_t conv = 0x5EED0000;
  for (auto _ : state) {
    auto sock = base::UdpSocket::Open(base::UdpSocket::Family::kIPv4Only);
    (void)(*sock)->SetReadBuffer(4 << 20);
    (void)(*sock)->SetWriteBuffer(4 << 20);
    auto s = NewClientSession(++conv, 10, 3, std::move(*sock), (*srv)->Addr());
    Session& sess = **s;
    sess.SetStreamMode(true);
    sess.SetWriteDelay(false);
    sess.SetNoDelay(1, 10, 2, 1);
    sess.SetWindowSize(256, 512);
    sess.SetMtu(1322);
    sess.SetAckNoDelay(true);
    // The baselines are taken after the session is set up, so opening and configuring it are not
    // counted.
    const double c0 = CpuSeconds();
    const double s0 = ContextSwitches();
    const double u0 = UserSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
      std::vector<std::uint8_t> buf(32768, 0x42);
      // 64 MiB in 32 KiB writes is 2048 writes. A failed write ends the writer early, and the
      // reader then stops on its failed read.
      for (std::uint64_t off = 0; off < kEchoBytes; off += buf.size()) {
        if (!sess.Write(buf)) return;
      }
    });
    std::vector<std::uint8_t> buf(65536);
    std::uint64_t got = 0;
    while (got < kEchoBytes) {
      auto n = sess.Read(buf);
      if (!n) break;
      got += *n;
    }
    writer.join();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += CpuSeconds() - c0;
    csw += ContextSwitches() - s0;
    user += UserSeconds() - u0;
    const auto counters = sess.GetCounters();
    // These are overwritten on each iteration, so they report only the last run's 64 MiB.
    state.counters["pkts_out_per_MiB"] = static_cast<double>(counters.packets_out) / static_cast<double>(kEchoBytes >> 20);
    state.counters["retx_per_MiB"] = static_cast<double>(counters.retransmits) / static_cast<double>(kEchoBytes >> 20);
    state.counters["parity_per_MiB"] = static_cast<double>(counters.fec_parity_out) / static_cast<double>(kEchoBytes >> 20);
    state.counters["pkts_in_per_MiB"] = static_cast<double>(counters.packets_in) / static_cast<double>(kEchoBytes >> 20);
    (void)sess.Close();
    if (got < kEchoBytes) {
      state.SkipWithError("echo incomplete");
      return;
    }
  }
  // With Iterations(2), mib = 64 * 2 = 128.
  const double mib = static_cast<double>(kEchoBytes >> 20) * static_cast<double>(state.iterations());
  state.counters["MiB_per_s_each_way"] = mib / wall;
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / mib;
  state.counters["csw_per_MiB"] = csw / mib;
  state.counters["user_ms_per_MiB"] = user * 1000 / mib;
}
BENCHMARK(BM_LoopbackEcho)->Arg(0)->Arg(5)->ArgName("loss_pct")->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

// An open, idle session: only the updater's ticks run. Reported as the
// share of one core.
void BM_IdleSession(benchmark::State& state) {
  auto srv = KcpEchoProcess::Start(TARVOSEL_KCPECHO, 0);
  if (!srv) {
    state.SkipWithError(srv.error().Message().c_str());
    return;
  }
  auto sock = base::UdpSocket::Open(base::UdpSocket::Family::kIPv4Only);
  auto s = NewClientSession(0x1D1E, 10, 3, std::move(*sock), (*srv)->Addr());
  Session& sess = **s;
  sess.SetStreamMode(true);
  sess.SetNoDelay(1, 10, 2, 1);
  sess.SetWindowSize(256, 512);
  sess.SetMtu(1322);
  sess.SetAckNoDelay(true);
  // A one-byte round trip brings the session up before the idle window starts.
  std::uint8_t b[16] = {1};
  (void)sess.Write({b, 1});
  (void)sess.Read(b);
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    // During the sleep, only the session's own threads use CPU. For example, 0.03 s of CPU over 3
    // s gives 1%.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += CpuSeconds() - c0;
  }
  (void)sess.Close();
  state.counters["core_pct"] = cpu / wall * 100;
}
BENCHMARK(BM_IdleSession)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The yardstick: the Go library's client against the same kind of server.
void BM_LoopbackEchoGoClient(benchmark::State& state) {
  const double drop = static_cast<double>(state.range(0)) / 100.0;
  auto srv = KcpEchoProcess::Start(TARVOSEL_KCPECHO, drop);
  if (!srv) {
    state.SkipWithError(srv.error().Message().c_str());
    return;
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    // The Go client gets the same drop rate, and it reports its own CPU and wall seconds, which
    // are summed like ours.
    auto r = RunGoEchoClient(TARVOSEL_KCPECHO, (*srv)->Addr(), kEchoBytes, drop);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    cpu += r->cpu_seconds;
    wall += r->seconds;
  }
  const double mib = static_cast<double>(kEchoBytes >> 20) * static_cast<double>(state.iterations());
  state.counters["MiB_per_s_each_way"] = mib / wall;
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / mib;
}
BENCHMARK(BM_LoopbackEchoGoClient)->Arg(0)->Arg(5)->ArgName("loss_pct")->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tarvosel::kcp
