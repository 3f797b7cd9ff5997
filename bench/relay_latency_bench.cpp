// Round-trip latency of the game's small messages through the tunnel, with
// and without datagram loss: 64-byte ping-pongs on one stream to an echo
// server behind the Go relay peer, which drops 0%, 1% or 5% of datagrams each
// way. Our client and the Go yardstick client (relaypeer-client) run against
// the same peer in the same run; a bare loopback UDP ping-pong of the same
// size is the floor no tunnel can beat.
//
// Reported per run: p50, p99 and p99.9 of the round trip in microseconds
// (nearest rank over kPings round trips, after kWarmup untimed ones).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

#include "bench/relay_bench_env.h"
#include "internal/base/bytes.h"
#include "internal/relay/dial.h"

namespace {

using namespace tarvosel;

constexpr int kPings = 5000;
constexpr int kWarmup = 20;
constexpr std::array<double, 3> kLoss = {0, 0.01, 0.05};

// One relay peer per loss rate and the echo server, for the whole run.
struct Env {
  Env() {
    for (std::size_t i = 0; i < kLoss.size(); ++i) {
      auto s = relaypeer::Server::Start({.drop = kLoss[i]});
      if (!s) {
        err = "the Go relay peer is not built or will not start: " + s.error().Message();
        return;
      }
      peers[i] = std::move(*s);
    }
    echo = std::make_unique<benchenv::EchoProcess>();
    if (echo->Addr().empty()) err = "echo server did not start";
  }
  std::array<std::unique_ptr<relaypeer::Server>, kLoss.size()> peers;
  std::unique_ptr<benchenv::EchoProcess> echo;
  std::string err;
};

Env& env() {
  static Env e;
  return e;
}

void reportQuantiles(benchmark::State& state, std::vector<double>& us) {
  state.counters["p50_us"] = benchenv::Quantile(us, 0.5);
  state.counters["p99_us"] = benchenv::Quantile(us, 0.99);
  state.counters["p999_us"] = benchenv::Quantile(us, 0.999);
}

bool pingPong(smux::Stream& st, base::MutableByteSpan b) {
  if (!st.Write(b)) return false;
  std::size_t got = 0;
  while (got < b.size()) {
    auto r = st.Read(b.subspan(got));
    if (!r) return false;
    got += *r;
  }
  return true;
}

void BM_PingPongCpp(benchmark::State& state) {
  if (!env().err.empty()) return state.SkipWithError(env().err.c_str());
  auto& peer = *env().peers[static_cast<std::size_t>(state.range(0))];
  tunnel::Stats stats;
  relay::sessionHolder h(benchenv::ClientConfig(peer), stats, relay::DialTunnel);
  auto st = benchenv::OpenEcho(h, env().echo->Addr());
  if (!st) return state.SkipWithError("open stream failed");
  base::Bytes b(64, 1);
  for (int i = 0; i < kWarmup; ++i) {
    if (!pingPong(*st, b)) return state.SkipWithError("echo failed");
  }
  std::vector<double> us;
  us.reserve(kPings);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPings; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!pingPong(*st, b)) return state.SkipWithError("echo failed");
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  reportQuantiles(state, us);
  state.counters["loss_pct"] = kLoss[static_cast<std::size_t>(state.range(0))] * 100;
}

void BM_PingPongGo(benchmark::State& state) {
  if (!env().err.empty()) return state.SkipWithError(env().err.c_str());
  auto& peer = *env().peers[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = relaypeer::RunProgram({relaypeer::BinaryPath("relaypeer-client"), "-relay",
                                      peer.AddrText(), "-server-pub", peer.PublicKeyText(), "-dest",
                                      env().echo->Addr(), "-echo-rtt", std::to_string(kPings)});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!out) return state.SkipWithError(out.error().Message().c_str());
    std::smatch m;
    if (!std::regex_search(*out, m, std::regex(R"(rtt_us p50 ([0-9.]+) p99 ([0-9.]+) p999 ([0-9.]+))"))) {
      return state.SkipWithError(out->c_str());
    }
    state.counters["p50_us"] = std::stod(m[1]);
    state.counters["p99_us"] = std::stod(m[2]);
    state.counters["p999_us"] = std::stod(m[3]);
  }
  state.counters["loss_pct"] = kLoss[static_cast<std::size_t>(state.range(0))] * 100;
}

// The floor: 64 bytes to a loopback UDP socket whose thread sends them back.
void BM_PingPongUdpFloor(benchmark::State& state) {
  auto sock = [] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0) bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  };
  const int server = sock(), client = sock();
  if (server < 0 || client < 0) return state.SkipWithError("no UDP sockets");
  sockaddr_in to{};
  socklen_t len = sizeof to;
  getsockname(server, reinterpret_cast<sockaddr*>(&to), &len);
  std::thread echo([server] {
    std::array<std::uint8_t, 64> b;
    sockaddr_in from{};
    for (;;) {
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(server, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) return;  // the zero-length datagram below ends it
      sendto(server, b.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  std::array<std::uint8_t, 64> b{};
  std::vector<double> us;
  us.reserve(kPings);
  auto once = [&] {
    sendto(client, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return recv(client, b.data(), b.size(), 0) == static_cast<ssize_t>(b.size());
  };
  bool ok = true;
  for (int i = 0; i < kWarmup && ok; ++i) ok = once();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPings && ok; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      ok = once();
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  sendto(client, b.data(), 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  echo.join();
  close(server);
  close(client);
  if (!ok) return state.SkipWithError("UDP ping-pong failed");
  reportQuantiles(state, us);
}

BENCHMARK(BM_PingPongUdpFloor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// Ours and Go's side by side at each loss rate, so a load change on the
// machine hits both of a pair alike.
#define TARVOSEL_PAIR(loss)                                                                      \
  BENCHMARK(BM_PingPongCpp)->Arg(loss)->ArgName("loss")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_PingPongGo)->Arg(loss)->ArgName("loss")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)
TARVOSEL_PAIR(0);
TARVOSEL_PAIR(1);
TARVOSEL_PAIR(2);

}  // namespace
