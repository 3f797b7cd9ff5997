/*
 * Tests runWith, warnRelayCapture and carry with fakes. fakeNet's dialer returns in-memory smux
 * client sessions whose far end is a FakeRelay answering the capture list; it fails instead while
 * fail is set. Each test injects its own redirector, either a lambda that records the config or
 * cancels ctx, or the real one. Retry timing runs on a FakeClock, and carry is checked over a
 * MemPipe with an observer that keeps every byte.
 */
#include "internal/relay/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/log.h"
#include "internal/smux/frame.h"
#include "internal/relay/fake_relay_test.h"
#include "internal/smux/memconn.h"
#include "internal/tunnel/settings.h"
#include "tests/support/log_capture.h"

namespace tarvosel::relay {
namespace {

using namespace std::chrono_literals;

using test::FakeRelay;

// relays keeps each FakeRelay alive and inspectable, under mu because dials may come from other
// threads; dials and fail are atomic for the same reason.
struct fakeNet {
  std::string answer = "OK tarvosel-capture-list-v1\n192.0.2.0/24\n";
  std::atomic<int> dials{0};
  std::atomic<bool> fail{false};
  std::mutex mu;
  std::vector<std::unique_ptr<FakeRelay>> relays;

  DialFunc dialer() {
    return [this](const Config&) -> base::Result<std::shared_ptr<smux::Session>> {
      ++dials;
      // fail is read on each dial, so setting it affects every later attempt.
      if (fail) return base::Fail(base::Error::New("handshake timed out"));
      auto [a, b] = smux::test::MemPipe::Make();
      {
        std::lock_guard lk(mu);
        relays.push_back(std::make_unique<FakeRelay>(std::move(b), answer));
      }
      auto s = smux::Session::Client(std::move(a), tunnel::MuxConfig());
      if (!s) return base::Fail(s.error());
      return *s;
    };
  }
};

Config testConfig() {
  Config c;
  c.RelayAddr = "relay.test:7000";
  c.PrivateKey = "k";
  c.ServerPubkey = "p";
  c.ProxyPort = 49152;
  return c;
}

class RelayRunTest : public ::testing::Test {
 protected:
  tarvosel::test::ScopedLogCapture log;
  fakeNet net;
  tunnel::Stats stats;
};

// Trace: the first dial fails and the run sleeps 5s. After 4s it is still asleep with one dial;
// one more second makes the second dial. A cancel during the next sleep ends the run with
// ErrCanceled.
TEST_F(RelayRunTest, SessionFailuresRetryEveryFiveSecondsUntilCancelled) {
  base::FakeClock clock;
  net.fail = true;
  runDeps deps{net.dialer(), [](const base::Context&, const redirect::Config&) -> base::Status {
                 ADD_FAILURE() << "no redirect without a session";
                 return {};
               },
               &clock};
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Status> result;
  std::thread t([&, c = ctx] { result = runWith(c, testConfig(), stats, deps); });
  // Waiting for the sleeper guarantees the failed attempt and its log line happened before the
  // checks.
  clock.WaitForSleepers(1);
  EXPECT_TRUE(log->Has("establish tunnel session failed: handshake timed out; retrying in 5s"));
  EXPECT_EQ(net.dials, 1);
  clock.Advance(4s);
  clock.WaitForSleepers(1);
  EXPECT_EQ(net.dials, 1);
  clock.Advance(1s);
  while (net.dials < 2) std::this_thread::yield();
  clock.WaitForSleepers(1);
  cancel();  // during the wait: returns at once
  t.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().Is(base::ErrCanceled));
}

// The relay's literal address lies inside both listed prefixes, so both warnings must appear. The
// redirector fails once and the run ends with that error wrapped in "redirect:".
TEST_F(RelayRunTest, CaptureListGoesToRedirectorAndItsFailureEndsTheRun) {
  Config cfg = testConfig();
  cfg.RelayAddr = "192.0.2.5:7000";
  net.answer = "OK tarvosel-capture-list-v1\n192.0.2.0/24\n192.0.0.0/16\n";
  std::vector<base::IpPrefix> routes;
  std::int64_t port = -1;
  runDeps deps{net.dialer(),
               [&](const base::Context&, const redirect::Config& rc) -> base::Status {
                 routes = rc.Routes;
                 port = rc.ListenPort;
                 EXPECT_TRUE(static_cast<bool>(rc.Handler));
                 return base::Fail(base::Errorf("accept: too many open files"));
               },
               &base::SystemClock()};
  auto st = runWith(base::Context::Background(), cfg, stats, deps);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "redirect: accept: too many open files");
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].String(), "192.0.0.0/16");
  EXPECT_EQ(port, 49152);
  EXPECT_TRUE(log->Has("capturing 2 destination prefixes"));
  EXPECT_TRUE(log->Has("windivert capture mode, relaying via 192.0.2.5:7000"));
  EXPECT_TRUE(log->Has("warning: relay 192.0.2.5 is inside captured prefix 192.0.2.0/24; harmless "
                       "while the tunnel is UDP-only, but a TCP transport would loop"));
  EXPECT_TRUE(log->Has("warning: relay 192.0.2.5 is inside captured prefix 192.0.0.0/16; harmless "
                       "while the tunnel is UDP-only, but a TCP transport would loop"));
}

// The real redirector adds its own "redirect:" prefix, and runCapture wraps it again. A single
// dial shows the failure is not retried.
TEST_F(RelayRunTest, IPv6CaptureEntryIsRefusedByTheRealRedirector) {
  net.answer = "OK tarvosel-capture-list-v1\n2001:db8::/32\n";
  runDeps deps{net.dialer(), redirect::Run, &base::SystemClock()};
  auto st = runWith(base::Context::Background(), testConfig(), stats, deps);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "redirect: redirect: only IPv4 routes are supported, got 2001:db8::/32");
  EXPECT_EQ(net.dials, 1) << "not retried";
}

// The redirector cancels ctx, waits for it to end and then returns success, yet the run reports
// ErrCanceled because ctx is done.
TEST_F(RelayRunTest, CleanRedirectEndAfterCancelReturnsContextError) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  runDeps deps{net.dialer(),
               [&, cancel = cancel](const base::Context& c, const redirect::Config&) -> base::Status {
                 cancel();
                 c.Wait();
                 return {};
               },
               &base::SystemClock()};
  auto st = runWith(ctx, testConfig(), stats, deps);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrCanceled));
}

TEST(WarnRelayCaptureTest, HostNamesNeverWarn) {
  tarvosel::test::ScopedLogCapture l;
  warnRelayCapture("relay.example:7000", {*base::IpPrefix::Parse("0.0.0.0/0")});
  warnRelayCapture("not an address", {*base::IpPrefix::Parse("0.0.0.0/0")});
  warnRelayCapture("[2001:db8::1]:7000", {*base::IpPrefix::Parse("0.0.0.0/0")});
  l.Restore();
  EXPECT_TRUE(l->Lines().empty());
}

// An observer that keeps every byte it is given.
struct keepingObserver final : tap::Conn {
  // mu serialises the appends into b.
  struct keep : base::Writer {
    std::mutex mu;
    base::Bytes b;
    base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
      std::lock_guard lk(mu);
      b.insert(b.end(), p.begin(), p.end());
      return p.size();
    }
  };
  keep up, down;
  std::atomic<int> closes{0};
  base::Writer& ClientToServer() override { return up; }
  base::Writer& ServerToClient() override { return down; }
  base::Status Close() override {
    ++closes;
    return {};
  }
};

// Records every destination asked for. A null obs makes NewConn return nullptr, which carry treats
// as relaying untapped.
struct oneObserver final : tap::Factory {
  explicit oneObserver(std::shared_ptr<keepingObserver> o) : obs(std::move(o)) {}
  std::unique_ptr<tap::Conn> NewConn(const std::string& dest) override {
    seen.push_back(dest);
    if (!obs) return nullptr;
    // Forwards to the shared keepingObserver, so the test still holds the kept bytes and close
    // count after the tee destroys this Conn.
    struct fwd final : tap::Conn {
      std::shared_ptr<keepingObserver> o;
      base::Writer& ClientToServer() override { return o->up; }
      base::Writer& ServerToClient() override { return o->down; }
      base::Status Close() override { return o->Close(); }
    };
    auto f = std::make_unique<fwd>();
    f->o = obs;
    return f;
  }
  std::shared_ptr<keepingObserver> obs;
  std::vector<std::string> seen;
};

// Checks the whole path end to end: bytes go through FakeRelay and come back, the statistics count
// them, and the observer keeps a copy in each direction.
TEST_F(RelayRunTest, CarryRelaysCountsAndTeesUntilTheGameClientCloses) {
  auto obs = std::make_shared<keepingObserver>();
  Config cfg = testConfig();
  auto factory = std::make_shared<oneObserver>(obs);
  cfg.Observer = factory;
  auto holder = std::make_shared<sessionHolder>(cfg, stats, net.dialer());
  auto [game, proxySide] = smux::test::MemPipe::Make();
  std::thread t([&, c = std::move(proxySide)]() mutable { carry(holder, std::move(c), "192.0.2.10:11020"); });

  // Byte i is (i*7+3) truncated to 8 bits, so the data does not repeat every 256 bytes or with
  // every read size, and a reordered or dropped chunk changes the comparison.
  base::Bytes msg(20000);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + 3);
  ASSERT_TRUE(game->Write(msg).has_value());
  base::Bytes back;
  std::uint8_t buf[4096];
  while (back.size() < msg.size()) {
    auto n = game->Read(buf);
    ASSERT_TRUE(n.has_value());
    back.insert(back.end(), buf, buf + *n);
  }
  EXPECT_EQ(back, msg);
  // The game side is still open, so carry is still running and counts as active.
  EXPECT_EQ(stats.Snapshot().Active, 1);
  (void)game->Close();
  t.join();

  auto snap = stats.Snapshot();
  EXPECT_EQ(snap, (tunnel::StatsSnapshot{0, 1, 20000, 20000}));
  EXPECT_TRUE(log->Has("carrying 192.0.2.10:11020 (1 active)"));
  ASSERT_EQ(net.relays.size(), 1u);
  EXPECT_EQ(net.relays[0]->Dests(), std::vector<std::string>{"192.0.2.10:11020"});
  EXPECT_EQ(factory->seen, std::vector<std::string>{"192.0.2.10:11020"});
  while (obs->closes == 0) std::this_thread::yield();
  EXPECT_EQ(obs->up.b, msg);
  EXPECT_EQ(obs->down.b, msg);
}

// The dial fails, so openStream fails before any byte moves. Active must be back to zero, and the
// game side must see its connection closed.
TEST_F(RelayRunTest, CarryWithoutStreamClosesAndRestoresActive) {
  net.fail = true;
  auto holder = std::make_shared<sessionHolder>(testConfig(), stats, net.dialer());
  auto [game, proxySide] = smux::test::MemPipe::Make();
  carry(holder, std::move(proxySide), "192.0.2.10:1");
  EXPECT_TRUE(log->Has("open stream: handshake timed out"));
  EXPECT_EQ(stats.Snapshot(), (tunnel::StatsSnapshot{0, 1, 0, 0}));
  std::uint8_t b[1];
  EXPECT_FALSE(game->Read(b).has_value()) << "the game connection is closed";
}

}  // namespace
}  // namespace tarvosel::relay
