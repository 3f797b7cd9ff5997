/*
 * Tests sessionHolder against FakeNet, whose dialer builds each session over an in-memory pipe to
 * a FakeRelay. FakeNet counts dials, can be made to fail every dial, and can hold dials at a gate.
 * The tests cover reuse of one session, redial after a close or a failed dial, two concurrent
 * callers sharing one redial, the single retry of openStream, and the capture-list fetch with its
 * timeout. Config::Validate is tested here as well.
 */
#include "internal/relay/holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/log.h"
#include "internal/relay/fake_relay_test.h"
#include "internal/smux/memconn.h"
#include "internal/tunnel/settings.h"
#include "tests/support/log_capture.h"

namespace tarvosel::relay {
namespace {

using namespace std::chrono_literals;

using test::FakeRelay;

// Dials sessions over in-memory pipes to fake relays, counting the dials.
struct FakeNet {
  std::string answer = "OK tarvosel-capture-list-v1\r\n192.0.2.0/24\r\n";
  bool silent = false;
  // Counted before the failure check, so failed dials count too.
  std::atomic<int> dials{0};
  std::atomic<bool> failDials{false};
  std::mutex mu;
  // Relays live as long as FakeNet; destroying one closes its pipe end and joins its thread.
  std::vector<std::unique_ptr<FakeRelay>> relays;
  // When set, a dial waits until released.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gated = false;

  DialFunc Dialer() {
    return [this](const Config&) -> base::Result<std::shared_ptr<smux::Session>> {
      {
        std::unique_lock lk(gateMu);
        // The gate wait happens outside mu, so a held dial blocks nobody but its caller and
        // whoever waits in sessionHolder::get.
        gateCv.wait(lk, [&] { return !gated; });
      }
      ++dials;
      if (failDials) return base::Fail(base::Error::New("handshake failed"));
      auto [a, b] = smux::test::MemPipe::Make();
      {
        std::lock_guard lk(mu);
        relays.push_back(std::make_unique<FakeRelay>(std::move(b), answer, silent));
      }
      auto s = smux::Session::Client(std::move(a), tunnel::MuxConfig());
      if (!s) return base::Fail(s.error());
      return *s;
    };
  }
  // Closes the relay side of the most recent session's pipe.
  void BreakLast() {
    std::lock_guard lk(mu);
    relays.back()->Break();
  }
};

Config TestConfig() {
  Config c;
  // The fake dialer ignores these; they need only be non-empty to pass Validate.
  c.RelayAddr = "relay.test:7000";
  c.PrivateKey = "k";
  c.ServerPubkey = "p";
  return c;
}

TEST(Config, Validate) {
  Config c = TestConfig();
  EXPECT_TRUE(c.Validate());  // port 0 and no observer pass
  // Blanks each required field in turn through a pointer to member.
  for (auto field : {&Config::RelayAddr, &Config::PrivateKey, &Config::ServerPubkey}) {
    Config bad = TestConfig();
    bad.*field = "";
    auto r = bad.Validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "relay, private-key, and server-pubkey are required");
  }
}

TEST(SessionHolder, DialsOnceAndReusesTheSession) {
  tarvosel::test::ScopedLogCapture log;
  FakeNet net;
  tunnel::Stats stats;
  sessionHolder h(TestConfig(), stats, net.Dialer());
  auto a = h.get();
  auto b = h.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(net.dials.load(), 1);
  EXPECT_EQ(log->Count("tunnel session established to relay.test:7000"), 1);

  // A session the keep-alive closed is replaced at the next get.
  (void)(*a)->Close();
  auto c = h.get();
  ASSERT_TRUE(c);
  EXPECT_NE(*c, *a);
  EXPECT_EQ(net.dials.load(), 2);
  EXPECT_EQ(log->Count("tunnel session established to relay.test:7000"), 2);
}

TEST(SessionHolder, FailedDialKeepsNothingAndIsRetried) {
  FakeNet net;
  tunnel::Stats stats;
  sessionHolder h(TestConfig(), stats, net.Dialer());
  net.failDials = true;
  auto a = h.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "handshake failed");
  net.failDials = false;
  EXPECT_TRUE(h.get());
  EXPECT_EQ(net.dials.load(), 2);
}

TEST(SessionHolder, BrokenSessionIsRedialledOnceForConcurrentOpens) {
  FakeNet net;
  tunnel::Stats stats;
  sessionHolder h(TestConfig(), stats, net.Dialer());
  auto first = h.get();
  ASSERT_TRUE(first);
  net.BreakLast();  // the transport under the session ends
  // Wait until the session's reader has noticed.
  for (int i = 0; i < 200; ++i) {
    // Repeats for up to about 200 ms until the session refuses new streams, so openStream below is
    // sure to meet a broken session.
    auto probe = (*first)->OpenStream();
    if (!probe) break;
    std::this_thread::sleep_for(1ms);
  }
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // Two openStream calls race on the broken session. If both fail on it, the first invalidate
  // closes it and the second does nothing because the held session has already changed, so exactly
  // one new dial happens.
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&] {
      auto st = h.openStream();
      if (st) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(net.dials.load(), 2);  // one close, one new dial
  EXPECT_TRUE((*first)->IsClosed());
}

TEST(SessionHolder, SecondCallerWaitsForTheDialInProgress) {
  FakeNet net;
  tunnel::Stats stats;
  sessionHolder h(TestConfig(), stats, net.Dialer());
  {
    std::lock_guard lk(net.gateMu);
    net.gated = true;
  }
  std::shared_ptr<smux::Session> s1, s2;
  // t1 takes the holder's lock and blocks at the gate; t2, started later, waits on that lock and
  // then finds the session t1 dialled. The sleeps make this order likely rather than certain.
  std::thread t1([&] { s1 = *h.get(); });
  std::this_thread::sleep_for(10ms);
  std::thread t2([&] { s2 = *h.get(); });
  std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lk(net.gateMu);
    net.gated = false;
  }
  net.gateCv.notify_all();
  t1.join();
  t2.join();
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(net.dials.load(), 1);
}

TEST(SessionHolder, OpenStreamGivesUpAfterOneRedial) {
  FakeNet net;
  tunnel::Stats stats;
  sessionHolder h(TestConfig(), stats, net.Dialer());
  auto s = h.get();
  ASSERT_TRUE(s);
  (*s)->SetNextStreamIdForTest(4294967295u);  // this session can open no more
  net.failDials = true;
  auto st = h.openStream();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "handshake failed");
  EXPECT_EQ(net.dials.load(), 2);
}

TEST(SessionHolder, FetchCapturePrefixes) {
  tarvosel::test::ScopedLogCapture log;
  FakeNet net;
  tunnel::Stats stats;
  sessionHolder h(TestConfig(), stats, net.Dialer());
  auto ps = h.fetchCapturePrefixes();
  ASSERT_TRUE(ps) << ps.error().Message();
  ASSERT_EQ(ps->size(), 1u);
  EXPECT_EQ((*ps)[0].String(), "192.0.2.0/24");
  EXPECT_EQ(log->Count("capture list: divert 192.0.2.0/24"), 1);
  // The control stream is closed afterwards.
  EXPECT_EQ((*h.get())->NumStreams(), 0u);

  FakeNet refusing;
  refusing.answer = "ERR maintenance\n";
  sessionHolder h2(TestConfig(), stats, refusing.Dialer());
  auto r = h2.fetchCapturePrefixes();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "fetch capture list: server rejected capture-list request: \"maintenance\"");
}

TEST(SessionHolder, CaptureAnswerIsBoundedInTime) {
  FakeNet net;
  // The silent relay takes the request but never ends the stream, so only the timer can wake the
  // read.
  net.silent = true;  // takes the request and never ends the stream
  tunnel::Stats stats;
  sessionHolder h(TestConfig(), stats, net.Dialer());
  // After 50 ms the timer closes the stream, the read fails, and the deadline error turns the
  // result into a timeout error naming the duration.
  h.setCaptureTimeout(50ms);
  auto r = h.fetchCapturePrefixes();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fetch capture list: capture-list response not complete within 50ms: i/o timeout");
  EXPECT_TRUE(base::IsTimeout(r.error()));
  // The session itself is fine and is kept for the retry.
  EXPECT_EQ(net.dials.load(), 1);
  EXPECT_FALSE((*h.get())->IsClosed());
}

}  // namespace
}  // namespace tarvosel::relay
