// The whole relay road on this machine, in two private network namespaces
// that the test makes for itself:
//
//   client host (the test's own namespace)        relay host (a thread's namespace)
//   TCP client -> 203.0.113.7:8000                 relay peer (Go) on 10.200.0.2
//     policy rule -> TUN stand-in -> rewrite       TCP echo server on 203.0.113.7:8000
//     proxy -> carry -> tunnel  ---- veth ---->    relay peer dials the echo server
//
// Needs root and /dev/net/tun; skipped with the reason otherwise. No packet
// leaves the two namespaces.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/tcp.h"
#include "internal/noisetun/keys.h"
#include "internal/relay/run.h"
#include "internal/relay/testecho.h"
#include "internal/windivert/iptool_linux.h"
#include "tests/relaypeer/harness.h"
#include "tests/support/log_capture.h"

extern char** environ;

namespace tarvosel {
namespace {

// Bytes carried by the connection whose observer never returns.
constexpr std::size_t kStuckBytes = 32u << 20;

using namespace std::chrono_literals;

const base::SockAddr kEcho{base::IpAddr::V4(203, 0, 113, 7), 8000};

// Runs ip with a fixed argument vector in the calling thread's namespace.
::testing::AssertionResult ip(const std::vector<std::string>& args) {
  if (auto st = windivert::RunIp(args); !st) return ::testing::AssertionFailure() << st.error().Message();
  return ::testing::AssertionSuccess();
}

// The same bytes on every run: the sender and the checker draw from one
// generator each.
struct gen {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  void fill(std::span<std::uint8_t> b) {
    for (auto& x : b) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      x = static_cast<std::uint8_t>(s >> 24);
    }
  }
};

struct fnv {
  std::uint64_t h = 1469598103934665603ull;
  std::uint64_t n = 0;
  void add(std::span<const std::uint8_t> b) {
    for (auto x : b) h = (h ^ x) * 1099511628211ull;
    n += b.size();
  }
};

// Observes the first connection in full (a running hash per direction) and
// gives the second an observer that never returns from a write until
// released, so its backlog fills and it is detached.
struct observers final : tap::Factory {
  struct hashing : base::Writer {
    std::mutex mu;
    fnv f;
    base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
      std::lock_guard lk(mu);
      f.add(p);
      return p.size();
    }
  };
  struct stuck : base::Writer {
    std::shared_future<void> release;
    base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
      release.wait();
      return p.size();
    }
  };
  struct state {
    hashing up, down;
    stuck stuckUp, stuckDown;
    std::atomic<int> closes{0};
  };
  struct conn final : tap::Conn {
    std::shared_ptr<state> s;
    bool isStuck;
    base::Writer& ClientToServer() override { return isStuck ? static_cast<base::Writer&>(s->stuckUp) : s->up; }
    base::Writer& ServerToClient() override { return isStuck ? static_cast<base::Writer&>(s->stuckDown) : s->down; }
    base::Status Close() override {
      ++s->closes;
      return {};
    }
  };
  std::shared_ptr<state> st = std::make_shared<state>();
  std::promise<void> releaseStuck;
  std::atomic<int> made{0};
  observers() {
    auto f = releaseStuck.get_future().share();
    st->stuckUp.release = f;
    st->stuckDown.release = f;
  }
  std::unique_ptr<tap::Conn> NewConn(const std::string& dest) override {
    EXPECT_EQ(dest, "203.0.113.7:8000");
    auto c = std::make_unique<conn>();
    c->s = st;
    c->isStuck = made++ > 0;
    return c;
  }
};

// The relay host: a thread in a network namespace of its own, running the
// relay peer and the echo server there.
class relayHost {
 public:
  relayHost() {
    thread_ = std::thread([this] { body(); });
    tid_ = tidReady_.get_future().get();
  }
  ~relayHost() {
    stop_.set_value();
    thread_.join();
  }
  pid_t tid() const { return tid_; }
  // Configures the far end of the veth and starts the servers; the result
  // is the relay peer, or why it could not start.
  base::Result<std::pair<std::string, std::string>> start() {
    go_.set_value();
    return started_.get_future().get();
  }

 private:
  void body() {
    if (::unshare(CLONE_NEWNET) != 0) {
      tidReady_.set_value(-1);
      return;
    }
    tidReady_.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    go_.get_future().wait();
    auto fail = [&](std::string why) { started_.set_value(base::Fail(base::Error::New(why))); };
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"addr", "add", "203.0.113.7/32", "dev", "lo"},
             {"addr", "add", "10.200.0.2/24", "dev", "tvr0"},
             {"link", "set", "tvr0", "up"}}) {
      if (!ip(cmd)) return fail("relay host set-up failed");
    }
    auto echo = relay::test::EchoServer::Start(kEcho);
    if (!echo) return fail("echo server did not start");
    relaypeer::Options opts;
    opts.capture = "203.0.113.7/32";
    opts.extraArgs = {"-listen", "10.200.0.2:0"};  // the last -listen wins
    auto srv = relaypeer::Server::Start(opts);
    if (!srv) {
      fail(srv.error().Message());
    } else {
      started_.set_value(std::make_pair((*srv)->AddrText(), (*srv)->PublicKeyText()));
    }
    stop_.get_future().wait();
    if (srv) (void)(*srv)->Stop();
  }

  std::thread thread_;
  pid_t tid_ = -1;
  std::promise<pid_t> tidReady_;
  std::promise<void> go_, stop_;
  std::promise<base::Result<std::pair<std::string, std::string>>> started_;
};

// Sends n bytes through c while reading them back, and checks every byte.
void echoCheck(base::TcpConn& c, std::size_t n, bool* exact, std::size_t* got) {
  std::thread w([&] {
    gen g;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::size_t sent = 0; sent < n;) {
      std::size_t k = std::min(buf.size(), n - sent);
      g.fill(std::span<std::uint8_t>(buf.data(), k));
      if (!c.Write(std::span<const std::uint8_t>(buf.data(), k))) return;
      sent += k;
    }
  });
  gen g;
  std::vector<std::uint8_t> buf(64 * 1024), want(64 * 1024);
  *exact = true;
  *got = 0;
  while (*got < n) {
    auto r = c.Read(buf);
    if (!r) break;
    g.fill(std::span<std::uint8_t>(want.data(), *r));
    if (std::memcmp(buf.data(), want.data(), *r) != 0) *exact = false;
    *got += *r;
  }
  if (*got < n) (void)c.Close();  // unblock the writer
  w.join();
}

TEST(DivertE2ETest, ConnectionIsCarriedThroughTunAndRelayPeerToEchoServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and a TUN device";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
  if (::access(relaypeer::BinaryPath("relaypeer-server").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "relay peer not built (needs Go and the Debian Go libraries)";
  }
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);

  std::size_t bytes = 64u << 20;
  if (const char* e = std::getenv("TARVOSEL_E2E_BYTES")) bytes = std::strtoull(e, nullptr, 10);

  // Every line also goes to standard error, to read a failed run by.
  test::ScopedLogCapture log{std::make_shared<test::LogCapture>(
      [](std::string_view l) { std::fputs(std::string(l).c_str(), stderr); })};

  relayHost host;
  ASSERT_GT(host.tid(), 0) << "relay host namespace";
  ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ip({"link", "add", "tvc0", "type", "veth", "peer", "name", "tvr0", "netns",
                  "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(host.tid()) + "/ns/net"}));
  ASSERT_TRUE(ip({"addr", "add", "10.200.0.1/24", "dev", "tvc0"}));
  ASSERT_TRUE(ip({"link", "set", "tvc0", "up"}));
  auto peer = host.start();
  ASSERT_TRUE(peer.has_value()) << peer.error().Message();

  auto kp = noisetun::GenerateKeypair();
  ASSERT_TRUE(kp.has_value());
  relay::Config cfg;
  cfg.RelayAddr = peer->first;
  cfg.PrivateKey = noisetun::EncodeKey(kp->Private);
  cfg.ServerPubkey = peer->second;
  cfg.ProxyPort = 0;
  auto obs = std::make_shared<observers>();
  cfg.Observer = obs;
  tunnel::Stats stats;

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Status> result;
  std::thread run([&, c = ctx] { result = relay::Run(c, cfg, stats); });
  // A failed assertion returns early: the relay is still stopped and joined
  // (a joinable thread destroyed would abort the whole executable).
  struct stopRelay {
    std::function<void()> f;
    ~stopRelay() { f(); }
  } stopOnExit{[&] {
    cancel();
    if (run.joinable()) run.join();
  }};
  ASSERT_TRUE(
      log->WaitFor("redirect up: windivert filter on 1 prefixes", test::LogMatch::Part, 0, 30s));

  {
    auto c = base::TcpConn::Dial(kEcho, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    bool exact = false;
    std::size_t got = 0;
    auto t0 = std::chrono::steady_clock::now();
    echoCheck(**c, bytes, &exact, &got);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "echoed %zu bytes in %.2f s (%.1f MiB/s each way)\n", got, secs,
                 static_cast<double>(got) / secs / (1 << 20));
    EXPECT_EQ(got, bytes);
    EXPECT_TRUE(exact);
    (void)(*c)->Close();
  }
  // The second connection's observer never returns from a write: it is
  // detached once its backlog fills, and the transfer goes on unchanged.
  {
    auto c = base::TcpConn::Dial(kEcho, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    bool exact = false;
    std::size_t got = 0;
    // At least 1024 chunks each way even when every read of the 32 KiB
    // copy buffer comes back full, so the 256-chunk backlog must overflow.
    std::size_t n = kStuckBytes;
    echoCheck(**c, n, &exact, &got);
    EXPECT_EQ(got, n);
    EXPECT_TRUE(exact);
    (void)(*c)->Close();
  }
  EXPECT_TRUE(
      log->WaitFor("tap 203.0.113.7:8000: killed: observer backlog full (tunnel unaffected)",
                   test::LogMatch::Part, 0, 10s));
  obs->releaseStuck.set_value();

  for (int i = 0; i < 1000 && stats.Snapshot().Active != 0; ++i) std::this_thread::sleep_for(10ms);
  auto snap = stats.Snapshot();
  EXPECT_EQ(snap.Active, 0);
  EXPECT_EQ(snap.Total, 2);
  std::int64_t both = static_cast<std::int64_t>(bytes + kStuckBytes);
  EXPECT_EQ(snap.Up, both);
  EXPECT_EQ(snap.Down, both);

  // Every byte of the first connection reached the observer, both ways.
  for (int i = 0; i < 1000 && obs->st->closes < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(obs->st->closes, 2);
  fnv want;
  {
    gen g;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::size_t done = 0; done < bytes;) {
      std::size_t k = std::min(buf.size(), bytes - done);
      g.fill(std::span<std::uint8_t>(buf.data(), k));
      want.add(std::span<const std::uint8_t>(buf.data(), k));
      done += k;
    }
  }
  {
    std::lock_guard a(obs->st->up.mu), b(obs->st->down.mu);
    EXPECT_EQ(obs->st->up.f.n, bytes);
    EXPECT_EQ(obs->st->up.f.h, want.h);
    EXPECT_EQ(obs->st->down.f.n, bytes);
    EXPECT_EQ(obs->st->down.f.h, want.h);
  }

  cancel();
  run.join();
  ASSERT_TRUE(result.has_value());
  if (!result->has_value()) {
    EXPECT_TRUE(result->error().Is(base::ErrCanceled)) << result->error().Message();
  }
  log.Restore();
}

}  // namespace
}  // namespace tarvosel
