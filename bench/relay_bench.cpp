// The tunnel client against the Go relay peer on loopback, each figure next
// to the Go yardstick client (relaypeer-client) on the same peer in the same
// run: one-stream echo throughput, 64-byte round trip, CPU per MiB, the same
// at 5% datagram loss, and the idle CPU of an open session.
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
    if (!a || !b) {
      err = "the Go relay peer is not built or will not start";
      return;
    }
    clean = std::move(*a);
    lossy = std::move(*b);
    echo = std::make_unique<benchenv::EchoProcess>();
    if (echo->Addr().empty()) err = "echo server did not start";
  }
  std::unique_ptr<relaypeer::Server> clean, lossy;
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

void BM_IdleSessionCpu(benchmark::State& state) {
  if (!env().err.empty()) return state.SkipWithError(env().err.c_str());
  tunnel::Stats stats;
  relay::sessionHolder h(benchenv::ClientConfig(server(false)), stats, relay::DialTunnel);
  auto st = benchenv::OpenEcho(h, env().echo->Addr());
  if (!st) return state.SkipWithError("open stream failed");
  double pct = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    auto el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(el);
    pct += (CpuSeconds(RUSAGE_SELF) - c0) / el * 100;
  }
  state.counters["cpu_pct_of_core"] = pct / static_cast<double>(state.iterations());
}

BENCHMARK(BM_EchoCpp)->Arg(0)->Arg(1)->ArgName("loss5pct")->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoGo)->Arg(0)->Arg(1)->ArgName("loss5pct")->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripCpp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripGo)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSessionCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
