// The tunnel client against the Go relay peer on loopback, each figure next
// to the Go yardstick client (relaypeer-client) on the same peer in the same
// run: one-stream echo throughput, 64-byte round trip, CPU per MiB, the same
// at 5% datagram loss, and the idle CPU of an open session.
//
// BM_CpuFloor estimates what no client of this wire can go below per MiB
// echoed: sealing and opening every datagram, sending and receiving them over
// loopback, and the Reed-Solomon parity; once with everything in batches, and
// once for the datagrams the Go relay peer really sends, as it sends them.
//
// CPU figures: ours is this process's CPU time (the relay peer and the echo
// server run as processes of their own); the Go client's is its own CPU time
// as reported when it exits.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "bench/relay_bench_env.h"
#include "internal/base/bytes.h"
#include "internal/base/format.h"
#include "internal/base/udp.h"
#include "internal/kcp/fec.h"
#include "internal/noisetun/primitives.h"
#include "internal/relay/dial.h"

namespace {

using namespace tarvosel;
using namespace std::chrono_literals;
using benchenv::CpuSeconds;

constexpr std::size_t kEchoBytes = 32u << 20;
constexpr int kPings = 2000;

// The relay peers and the echo server live until the program exits; their
// destructors stop the processes.
struct Env {
  Env() {
    auto a = relaypeer::Server::Start({});
    auto b = relaypeer::Server::Start({.drop = 0.05});
    auto c = relaypeer::Server::Start({.extraArgs = {"-delay", base::Sprintf("%dms", kDistantMs)}});
    if (!a || !b || !c) {
      err = "the Go relay peer is not built or will not start";
      return;
    }
    clean = std::move(*a);
    lossy = std::move(*b);
    distant = std::move(*c);
    echo = std::make_unique<benchenv::EchoProcess>();
    if (echo->Addr().empty()) err = "echo server did not start";
  }
  // The idle session also runs against a relay this far away: the
  // round trip is what a keep-alive's acknowledgement waits on, and loopback
  // has none.
  static constexpr int kDistantMs = 40;
  std::unique_ptr<relaypeer::Server> clean, lossy, distant;
  std::unique_ptr<benchenv::EchoProcess> echo;
  std::string err;
};

Env& env() {
  static Env e;
  return e;
}

relaypeer::Server& server(bool lossy) { return lossy ? *env().lossy : *env().clean; }

void BM_EchoCpp(benchmark::State& state) {
  if (!env().err.empty()) return state.SkipWithError(env().err.c_str());
  bool lossy = state.range(0) != 0;
  tunnel::Stats stats;
  relay::sessionHolder h(benchenv::ClientConfig(server(lossy)), stats, relay::DialTunnel);
  base::Bytes data(kEchoBytes, 0x5a);
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    auto st = benchenv::OpenEcho(h, env().echo->Addr());
    if (!st) return state.SkipWithError("open stream failed");
    double c0 = CpuSeconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    std::thread w([&] {
      for (std::size_t off = 0; off < data.size(); off += 32768) {
        if (!st->Write(base::ByteSpan(data).subspan(off, 32768))) return;
      }
    });
    base::Bytes buf(65536);
    std::size_t got = 0;
    while (got < data.size()) {
      auto n = st->Read(buf);
      if (!n) break;
      got += *n;
    }
    w.join();
    auto el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += CpuSeconds(RUSAGE_SELF) - c0;
    wall += el;
    state.SetIterationTime(el);
    if (got != data.size()) return state.SkipWithError("echo incomplete");
  }
  double mib = static_cast<double>(kEchoBytes) / 1048576.0 * static_cast<double>(state.iterations());
  state.counters["MB/s_each_way"] = static_cast<double>(kEchoBytes) * static_cast<double>(state.iterations()) / wall / 1e6;
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / mib;
}

void BM_EchoGo(benchmark::State& state) {
  if (!env().err.empty()) return state.SkipWithError(env().err.c_str());
  bool lossy = state.range(0) != 0;
  auto& s = server(lossy);
  double mbps = 0, cpu = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    auto out = relaypeer::RunProgram({relaypeer::BinaryPath("relaypeer-client"), "-relay", s.AddrText(),
                                      "-server-pub", s.PublicKeyText(), "-dest", env().echo->Addr(),
                                      "-bytes", std::to_string(kEchoBytes)});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpu += CpuSeconds(RUSAGE_CHILDREN) - c0;
    if (!out) return state.SkipWithError(out.error().Message().c_str());
    std::smatch m;
    if (!std::regex_search(*out, m, std::regex(R"(([0-9.]+) MB/s)"))) return state.SkipWithError(out->c_str());
    mbps += std::stod(m[1]);
  }
  double mib = static_cast<double>(kEchoBytes) / 1048576.0 * static_cast<double>(state.iterations());
  state.counters["MB/s_each_way"] = mbps / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / mib;
}

void BM_RoundTripCpp(benchmark::State& state) {
  if (!env().err.empty()) return state.SkipWithError(env().err.c_str());
  tunnel::Stats stats;
  relay::sessionHolder h(benchenv::ClientConfig(server(false)), stats, relay::DialTunnel);
  auto st = benchenv::OpenEcho(h, env().echo->Addr());
  if (!st) return state.SkipWithError("open stream failed");
  base::Bytes b(64, 1);
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPings; ++i) {
      if (!st->Write(b)) return state.SkipWithError("write failed");
      std::size_t got = 0;
      while (got < b.size()) {
        auto r = st->Read(base::MutableByteSpan(b).subspan(got));
        if (!r) return state.SkipWithError("read failed");
        got += *r;
      }
    }
    auto el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(el);
    total += el;
    n += kPings;
  }
  state.counters["rtt_us"] = total / n * 1e6;
}

void BM_RoundTripGo(benchmark::State& state) {
  if (!env().err.empty()) return state.SkipWithError(env().err.c_str());
  auto& s = server(false);
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto out = relaypeer::RunProgram({relaypeer::BinaryPath("relaypeer-client"), "-relay", s.AddrText(),
                                      "-server-pub", s.PublicKeyText(), "-dest", env().echo->Addr(),
                                      "-echo-rtt", std::to_string(kPings)});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!out) return state.SkipWithError(out.error().Message().c_str());
    auto pos = out->find("rtt avg ");
    if (pos == std::string::npos) return state.SkipWithError(out->c_str());
    total += benchenv::ParseGoDuration(out->substr(pos + 8));
    ++n;
  }
  state.counters["rtt_us"] = total / n * 1e6;
}

// CPU and wake-ups (voluntary context switches of the whole process, the
// benchmark's own sleep taken out) of an open session with nothing to carry,
// per keep-alive interval of 10 s. The first interval after the open also
// pays for what the session's threads do once (their first allocations, the
// first keep-alive); the steady figure is the mean of the intervals after it.
void BM_IdleSessionCpu(benchmark::State& state) {
  if (!env().err.empty()) return state.SkipWithError(env().err.c_str());
  tunnel::Stats stats;
  relaypeer::Server& relay = state.range(0) != 0 ? *env().distant : server(false);
  relay::sessionHolder h(benchenv::ClientConfig(relay), stats, relay::DialTunnel);
  auto st = benchenv::OpenEcho(h, env().echo->Addr());
  if (!st) return state.SkipWithError("open stream failed");
  // The open's own exchange (acknowledgements, the updater's last ticks) is
  // done well within a second; what follows is the idle session.
  std::this_thread::sleep_for(1s);
  constexpr int kWindows = 4;
  double first_pct = 0, steady_pct = 0, first_wakes = 0, steady_wakes = 0;
  for (auto _ : state) {
    for (int w = 0; w < kWindows; ++w) {
      const double c0 = CpuSeconds(RUSAGE_SELF);
      const long v0 = benchenv::VoluntarySwitches();
      auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(10s);
      auto el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double pct = (CpuSeconds(RUSAGE_SELF) - c0) / el * 100;
      const double wakes = static_cast<double>(benchenv::VoluntarySwitches() - v0 - 1) * 10 / el;
      (w == 0 ? first_pct : steady_pct) += pct;
      (w == 0 ? first_wakes : steady_wakes) += wakes;
      if (w == 0) state.SetIterationTime(el);
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_pct_of_core"] = steady_pct / (kWindows - 1) / n;
  state.counters["wakeups_per_10s"] = steady_wakes / (kWindows - 1) / n;
  state.counters["first_10s_cpu_pct"] = first_pct / n;
  state.counters["first_10s_wakeups"] = first_wakes / n;
}

// What no client of this wire can go below per MiB echoed, two ways.
//
// floor_batched: the client seals, sends, receives and opens the datagrams
// of one MiB each way (full segments of 1290 bytes, 3 parity packets per 10,
// 1350-byte sealed datagrams, acknowledgements left out) and takes them from
// the socket 32 at a time.
//
// floor_ms_per_MiB, for the traffic the Go relay peer really sends: it
// acknowledges every datagram that carries data on its own (one small
// datagram each, counted for parity like any other), and it sends one
// datagram per system call as each is ready, so they reach the client
// spread out: a receiver that keeps up takes them a couple at a time
// (kPeerBatch, as measured in the echo) and sleeps in between, paying for a
// wake-up per receive. Received per MiB: its data and parity, plus its
// acknowledgements and their parity. Sent: our data and parity, in batches
// (ours to choose). Each cost is taken on its own, on this machine, in this
// thread.
constexpr std::size_t kPayload = 1322, kSealed = kPayload + 28, kSegment = 1290;
constexpr std::size_t kData = (1048576 + kSegment - 1) / kSegment;
constexpr std::size_t kDatagrams = kData + kData * 3 / 10;
// An acknowledgement: the error-correction header and one 24-byte segment.
constexpr std::size_t kAckPayload = 8 + 2 + 24, kAckSealed = kAckPayload + 28;
constexpr std::size_t kPeerBatch = 2;

// CPU seconds of this thread for receiving `count` datagrams of `size`
// bytes that another thread sends one per system call, kPeerBatch at a
// time, each group only once this thread is asleep in the receive again.
double PacedReceiveSeconds(base::UdpSocket& rx, base::UdpSocket& tx, const base::SockAddr& to,
                           std::size_t count, std::size_t size) {
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> stop{false};
  base::Bytes dgram(size, 0x44);
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < count && !stop.load();) {
      // Let the receiver finish the last group and fall asleep again.
      while (taken.load() < sent && !stop.load()) {
      }
      const auto until = std::chrono::steady_clock::now() + 30us;
      while (std::chrono::steady_clock::now() < until) {
      }
      for (std::size_t i = 0; i < kPeerBatch && sent < count; ++i, ++sent) (void)tx.WriteTo(dgram, to);
    }
  });
  std::vector<base::Bytes> rbufs(kPeerBatch, base::Bytes(1500));
  std::vector<base::PacketConn::Datagram> dgrams(kPeerBatch);
  for (std::size_t i = 0; i < kPeerBatch; ++i) dgrams[i].buf = rbufs[i];
  const double c0 = CpuSeconds(RUSAGE_THREAD);
  std::size_t got = 0;
  while (got < count) {
    auto n = rx.ReadBatch(dgrams);
    if (!n) break;
    got += *n;
    taken.store(got);
  }
  const double spent = CpuSeconds(RUSAGE_THREAD) - c0;
  stop.store(true);
  sender.join();
  return got == count ? spent : -1;
}

void BM_CpuFloor(benchmark::State& state) {
  constexpr int kMiB = 64;
  constexpr int kPacedMiB = 8;  // paced receives take wall time; fewer suffice
  noisetun::Key key{};
  key[0] = 7;
  noisetun::Aead aead(key);
  base::Bytes plain(kPayload, 0x33), box(kPayload + 16), sealed(kSealed, 0x33), hdr(12, 0);
  base::Bytes ack(kAckPayload, 0x21), ackBox(kAckPayload + 16);
  auto a = base::UdpSocket::Open(base::UdpSocket::Family::kIPv4Only, 0, true);
  auto b = base::UdpSocket::Open(base::UdpSocket::Family::kIPv4Only, 0, true);
  if (!a || !b) return state.SkipWithError("no UDP sockets");
  (void)(*b)->SetReadBuffer(4 << 20);
  base::SockAddr to = (*b)->LocalAddr();
  to.ip = base::IpAddr::V4(127, 0, 0, 1);
  constexpr std::size_t kBatch = 32;
  std::vector<base::Bytes> rbufs(kBatch, base::Bytes(1500));
  std::vector<base::PacketConn::Datagram> dgrams(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) dgrams[i].buf = rbufs[i];
  std::vector<std::span<const std::uint8_t>> views(kBatch, sealed);
  auto enc = kcp::FecEncoder::New(10, 3);
  base::Bytes pkt(kcp::kMaxPacket, 0x3c);
  auto readAll = [&](std::size_t want) {
    for (std::size_t got = 0; got < want;) {
      auto n = (*b)->ReadBatch(std::span(dgrams).subspan(0, std::min(kBatch, want - got)));
      if (!n) return false;
      got += *n;
    }
    return true;
  };
  double aeadS = 0, udpS = 0, fecS = 0, ackOpenS = 0, sendS = 0, pacedS = 0, pacedAckS = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds(RUSAGE_THREAD);
    for (int m = 0; m < kMiB; ++m) {
      for (std::size_t i = 0; i < kDatagrams; ++i) {
        if (!aead.Seal(i, hdr, plain, box) || !aead.Open(i, hdr, box, plain)) {
          return state.SkipWithError("seal or open failed");
        }
      }
    }
    double c1 = CpuSeconds(RUSAGE_THREAD);
    for (int m = 0; m < kMiB; ++m) {
      for (std::size_t i = 0; i < kDatagrams; i += kBatch) {
        if (!(*a)->WriteBatch(views, to)) return state.SkipWithError("send failed");
        if (!readAll(kBatch)) return state.SkipWithError("receive failed");
      }
    }
    double c2 = CpuSeconds(RUSAGE_THREAD);
    for (int m = 0; m < kMiB; ++m) {
      for (std::size_t i = 0; i < kData; ++i) benchmark::DoNotOptimize((*enc)->EncodeData(pkt.data(), 1314, 0));
    }
    double c3 = CpuSeconds(RUSAGE_THREAD);
    for (int m = 0; m < kMiB; ++m) {
      for (std::size_t i = 0; i < kDatagrams; ++i) {
        if (!aead.Seal(i, hdr, ack, ackBox) || !aead.Open(i, hdr, ackBox, ack)) {
          return state.SkipWithError("seal or open failed");
        }
      }
    }
    double c4 = CpuSeconds(RUSAGE_THREAD);
    aeadS += c1 - c0;
    udpS += c2 - c1;
    fecS += c3 - c2;
    // Sealing a small datagram stands for opening one: the two cost alike.
    ackOpenS += (c4 - c3) / 2;
    // Sending alone, in batches; the receive that keeps the socket from
    // overflowing is not counted.
    for (int m = 0; m < kMiB; ++m) {
      for (std::size_t i = 0; i < kDatagrams; i += kBatch) {
        const double s0 = CpuSeconds(RUSAGE_THREAD);
        if (!(*a)->WriteBatch(views, to)) return state.SkipWithError("send failed");
        sendS += CpuSeconds(RUSAGE_THREAD) - s0;
        if (!readAll(kBatch)) return state.SkipWithError("receive failed");
      }
    }
    const double p1 = PacedReceiveSeconds(**b, **a, to, kDatagrams * kPacedMiB, kSealed);
    const double p2 = PacedReceiveSeconds(**b, **a, to, kDatagrams * kPacedMiB, kAckSealed);
    if (p1 < 0 || p2 < 0) return state.SkipWithError("paced receive failed");
    pacedS += p1 * kMiB / kPacedMiB;
    pacedAckS += p2 * kMiB / kPacedMiB;
  }
  const double mib = kMiB * static_cast<double>(state.iterations());
  auto perMiB = [&](double seconds) { return seconds * 1000 / mib; };
  state.counters["aead_ms_per_MiB"] = perMiB(aeadS);
  // Each datagram is sent and received here, standing for the client sending
  // one MiB's datagrams and receiving as many (on loopback a send also pays
  // for delivery to the receiving socket, in the echo as here).
  state.counters["udp_ms_per_MiB"] = perMiB(udpS);
  state.counters["fec_ms_per_MiB"] = perMiB(fecS);
  state.counters["floor_batched_ms_per_MiB"] = perMiB(aeadS + udpS + fecS);
  // The peer's traffic: our data sealed and sent in batches, its data and
  // its acknowledgements received as it sends them and opened.
  state.counters["paced_recv_ms_per_MiB"] = perMiB(pacedS + pacedAckS);
  state.counters["floor_ms_per_MiB"] = perMiB(aeadS + ackOpenS + sendS + pacedS + pacedAckS + fecS);
}

BENCHMARK(BM_EchoCpp)->Arg(0)->Arg(1)->ArgName("loss5pct")->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoGo)->Arg(0)->Arg(1)->ArgName("loss5pct")->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripCpp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripGo)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuFloor)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSessionCpu)->Arg(0)->Arg(Env::kDistantMs)->ArgName("rtt_ms")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
