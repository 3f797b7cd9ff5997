// Carrying through the Linux stand-in of the diversion: a TCP client's
// connection to a captured address goes through the policy rule into the
// TUN device, the capture loop's rewrite, the proxy listener, and a direct
// two-way copy to a local echo server (no tunnel), and back the same way.
// Reports echoed bytes per second each way. Needs root and /dev/net/tun;
// it runs in a private network namespace and touches nothing outside it.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/tcp.h"
#include "internal/redirect/redirect.h"
#include "internal/relay/testecho.h"
#include "internal/tunnel/proxy.h"
#include "internal/windivert/iptool_linux.h"

extern char** environ;

namespace {

using namespace tarvosel;

bool ip(const std::vector<std::string>& args) { return windivert::RunIp(args).has_value(); }

struct quietLog : base::LogSink {
  void WriteLine(std::string_view) override {}
};

void BM_CarryThroughTun(benchmark::State& state) {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
    state.SkipWithError("needs root and /dev/net/tun");
    return;
  }
  static bool inNamespace = false;
  if (!inNamespace) {
    if (::unshare(CLONE_NEWNET) != 0) {
      state.SkipWithError("cannot make a network namespace");
      return;
    }
    inNamespace = true;
    // A local address that is not loopback, for the kernel to pick as the
    // client's source towards the captured prefix.
    if (!ip({"link", "set", "lo", "up"}) || !ip({"link", "add", "tvb0", "type", "veth", "peer", "name", "tvb1"}) ||
        !ip({"addr", "add", "10.201.0.1/24", "dev", "tvb0"}) || !ip({"link", "set", "tvb0", "up"})) {
      state.SkipWithError("namespace set-up failed");
      return;
    }
  }
  auto prev = base::SetLogSink(std::make_shared<quietLog>());

  auto echo = relay::test::EchoServer::Start();
  auto echoAddr = *base::ParseSockAddr(echo->Addr());

  redirect::Config cfg;
  cfg.Routes = {*base::IpPrefix::Parse("192.0.2.0/24")};
  cfg.Handler = [echoAddr](std::unique_ptr<base::TcpConn> conn, base::SockAddr) {
    auto up = base::TcpConn::Dial(echoAddr);
    if (!up) return;
    (void)tunnel::Proxy(*conn, **up);
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { (void)redirect::Run(c, cfg); });

  // The rules are in place once a connection goes through.
  std::unique_ptr<base::TcpConn> client;
  for (int i = 0; i < 500 && !client; ++i) {
    auto c = base::TcpConn::Dial({base::IpAddr::V4(192, 0, 2, 1), 9000},
                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    if (c) {
      client = std::move(*c);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!client) {
    state.SkipWithError("diverted connection did not come up");
  } else {
    const std::size_t chunk = 256 * 1024;
    std::vector<std::uint8_t> out(chunk, 0x5A), in(64 * 1024);
    for (auto _ : state) {
      std::thread w([&] { (void)client->Write(out); });
      std::size_t got = 0;
      while (got < chunk) {
        auto n = client->Read(in);
        if (!n) break;
        got += *n;
      }
      w.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(chunk));
    (void)client->Close();
  }
  cancel();
  run.join();
  echo.reset();
  base::SetLogSink(prev);
}
BENCHMARK(BM_CarryThroughTun)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
