#include "internal/tunnel/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/thread.h"
#include "internal/smux/memconn.h"
#include "tests/support/log_capture.h"

namespace tarvosel::tunnel {
namespace {

using smux::test::MemPipe;

std::vector<std::uint8_t> readAll(base::Reader& r) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

TEST(ProxyTest, CarriesBothWaysAndFirstEndClosesBoth) {
  // game <-> [ga | Proxy | rb] <-> relay
  auto [game, ga] = MemPipe::Make(1 << 16);
  auto [rb, relay] = MemPipe::Make(1 << 16);
  const std::vector<std::uint8_t> header = {5, 'h', 'e', 'l', 'l', 'o'};
  std::thread p([&, a = ga.get(), b = rb.get()] { EXPECT_TRUE(Proxy(*a, *b, header)); });

  std::vector<std::uint8_t> up(300000), down(200000);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(i * 3);
  for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(i * 5 + 1);

  std::vector<std::uint8_t> atRelay;
  std::thread relaySide([&, r = relay.get()] {
    ASSERT_TRUE(r->Write(down).has_value());
    std::uint8_t buf[4096];
    while (atRelay.size() < header.size() + up.size()) {
      auto n = r->Read(buf);
      ASSERT_TRUE(n.has_value());
      atRelay.insert(atRelay.end(), buf, buf + *n);
    }
  });
  std::vector<std::uint8_t> atGame;
  std::thread gameReader([&, g = game.get()] {
    std::uint8_t buf[4096];
    while (atGame.size() < down.size()) {
      auto n = g->Read(buf);
      ASSERT_TRUE(n.has_value());
      atGame.insert(atGame.end(), buf, buf + *n);
    }
  });
  ASSERT_TRUE(game->Write(up).has_value());
  relaySide.join();
  gameReader.join();
  auto want = header;
  want.insert(want.end(), up.begin(), up.end());
  EXPECT_EQ(atRelay, want) << "the header first, then the game's bytes";
  EXPECT_EQ(atGame, down);

  // The game client goes: the relay side ends at once, though the relay
  // still had more to say.
  (void)game->Close();
  p.join();
  EXPECT_TRUE(readAll(*relay).empty());
  EXPECT_FALSE(relay->Write(down).has_value());
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

// Ends the proxy if a test left it stuck, so the failure is reported rather
// than hung.
void endOrUnstick(std::future<void>& proxied, base::ReadWriteCloser& a, base::ReadWriteCloser& b,
                  bool& ended) {
  ended = proxied.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) {
    (void)a.Close();
    (void)b.Close();
  }
  proxied.wait();
}

// Moves the clock one read-ahead period at a time, each time the watch
// sleeps, until f is ready: the copy may still finish a few small writes
// before the one that stands still, so one period may not do.
template <typename T>
bool advanceUntilReady(base::FakeClock& clock, std::future<T>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return true;
    clock.WaitForSleepers(1);
    if (f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
    clock.Advance(kReadAheadAfter);
  }
  return false;
}

// A relay that keeps its session alive but never reads the stream: the copy
// towards it stands in a write, the copy towards the game in a read, and the
// game's close waits behind bytes no copy reads. The game client sends more
// than its socket buffer holds and goes; both copies end and the connection
// is freed.
TEST(ProxyTest, GameCloseBehindUnreadBytesEndsCopiesStuckBehindARelayThatTakesNothing) {
  auto [game, ga] = MemPipe::Make(1 << 16);  // the socket buffers
  auto [rb, relay] = MemPipe::Make(1024);    // the relay's window, soon full
  base::FakeClock clock;
  test::ScopedLogCapture log;
  // Even the stream's first bytes (the destination header) stand still.
  const std::vector<std::uint8_t> header(4096, 9);
  base::Status firstWrite;
  auto proxied =
      std::async(std::launch::async, [&, a = ga.get(), b = rb.get()] { firstWrite = Proxy(*a, *b, header, clock); });

  auto sent = std::async(std::launch::async, [g = game.get()] {
    auto w = g->Write(std::vector<std::uint8_t>(300000, 1));
    (void)g->Close();
    return w.has_value();
  });
  if (!advanceUntilReady(clock, sent)) {
    (void)relay->Close();  // unstick it, so the failure is reported rather than hung
    (void)ga->Close();
    proxied.wait();
    log.Restore();
    FAIL() << "nothing read the game side ahead of the stalled relay";
  }
  EXPECT_TRUE(sent.get());
  clock.WaitForSleepers(1);  // the game's end seen; the stalled write watched
  clock.Advance(kStallAfterHangup);

  bool ended = false;
  endOrUnstick(proxied, *relay, *ga, ended);
  log.Restore();
  ASSERT_TRUE(ended) << "the connection outlived its game client";
  EXPECT_TRUE(
      log->Has("proxy: game client gone and the relay took nothing for 2s; closing the stream",
               test::LogMatch::Part));
  EXPECT_FALSE(firstWrite) << "the header that never left is reported";
}

// The game client's last bytes are still on their way when it goes: a copy
// that moves, however slowly, is not cut short, and the bytes read ahead
// arrive in order after those the copy read itself.
TEST(ProxyTest, GameCloseSparesACopyThatStillMoves) {
  auto [game, ga] = MemPipe::Make(4096);
  auto [rb, relay] = MemPipe::Make(1024);
  base::FakeClock clock;
  auto proxied = std::async(std::launch::async, [&, a = ga.get(), b = rb.get()] { (void)Proxy(*a, *b, {}, clock); });

  const auto sent = pattern(100000);
  auto wrote = std::async(std::launch::async, [&, g = game.get()] {
    auto w = g->Write(sent);
    (void)g->Close();
    return w.has_value();
  });
  if (!advanceUntilReady(clock, wrote)) {  // the watch takes over the reading
    (void)relay->Close();  // unstick it, so the failure is reported rather than hung
    (void)ga->Close();
    proxied.wait();
    FAIL() << "nothing read the game side ahead of the stalled relay";
  }
  ASSERT_TRUE(wrote.get());
  clock.WaitForSleepers(1);  // the game's end seen

  std::vector<std::uint8_t> got;
  std::uint8_t buf[512];
  bool checked = false;
  while (got.size() < sent.size()) {
    auto n = relay->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message() << " after " << got.size();
    got.insert(got.end(), buf, buf + *n);
    if (!checked && got.size() >= 70000) {  // one stall check while it moves
      checked = true;
      clock.Advance(kStallAfterHangup);
    }
  }
  EXPECT_EQ(got, sent);
  bool ended = false;
  endOrUnstick(proxied, *relay, *ga, ended);
  EXPECT_TRUE(ended) << "the copy did not end after the game's last byte";
}

// A game that never stops sending to a relay that takes nothing: what is
// read ahead stays within the limit, and once the relay reads again every
// byte arrives in order.
TEST(ProxyTest, ReadAheadStaysWithinItsLimitAndLosesNothing) {
  constexpr std::size_t kTotal = 3 << 20;
  std::atomic<std::size_t> accepted{0}, furthest{0};

  // The game side: patterned bytes on demand, noting how far its reads run
  // ahead of what the relay's end has accepted.
  class source final : public base::ReadWriteCloser {
   public:
    source(std::atomic<std::size_t>& accepted, std::atomic<std::size_t>& furthest)
        : accepted_(accepted), furthest_(furthest) {}
    base::Result<std::size_t> Read(std::span<std::uint8_t> p) override {
      if (closed_.load()) return base::Fail(base::ErrClosed);
      if (given_ == kTotal) return base::Fail(base::ErrEOF);
      std::size_t n = std::min(p.size(), kTotal - given_);
      for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>((given_ + i) * 7 + (given_ + i) / 251);
      given_ += n;
      std::size_t ahead = given_ - accepted_.load();
      for (auto f = furthest_.load(); ahead > f && !furthest_.compare_exchange_weak(f, ahead);) {
      }
      return n;
    }
    base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override { return p.size(); }
    base::Status Close() override {
      closed_ = true;
      return {};
    }

   private:
    std::atomic<std::size_t>& accepted_;
    std::atomic<std::size_t>& furthest_;
    std::size_t given_ = 0;
    std::atomic<bool> closed_{false};
  };
  class counted final : public base::ReadWriteCloser {
   public:
    counted(base::ReadWriteCloser& end, std::atomic<std::size_t>& accepted) : end_(end), accepted_(accepted) {}
    base::Result<std::size_t> Read(std::span<std::uint8_t> p) override { return end_.Read(p); }
    base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
      auto w = end_.Write(p);
      if (w) accepted_ += *w;
      return w;
    }
    base::Status Close() override { return end_.Close(); }

   private:
    base::ReadWriteCloser& end_;
    std::atomic<std::size_t>& accepted_;
  };

  source a(accepted, furthest);
  auto [rb, relay] = MemPipe::Make(1024);
  counted b(*rb, accepted);
  base::FakeClock clock;
  auto proxied = std::async(std::launch::async, [&] { (void)Proxy(a, b, {}, clock); });
  clock.WaitForSleepers(1);
  clock.Advance(kReadAheadAfter);
  // Let the read-ahead fill before the relay reads again.
  for (int i = 0; i < 1000 && furthest.load() < kReadAheadLimit; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(furthest.load(), kReadAheadLimit) << "nothing was read ahead";

  const auto want = pattern(kTotal);
  std::vector<std::uint8_t> got;
  got.reserve(kTotal);
  std::uint8_t buf[16384];
  while (got.size() < kTotal) {
    auto n = relay->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message() << " after " << got.size();
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_TRUE(got == want) << "bytes lost or out of order";
  // At most the queue, the chunk being written and the one being read.
  EXPECT_LE(furthest.load(), kReadAheadLimit + 2 * kProxyBuffer);
  bool ended = false;
  endOrUnstick(proxied, *relay, a, ended);
  EXPECT_TRUE(ended);
}

// Out of threads: the connection is refused, both sides closed, and the
// program goes on.
TEST(ProxyTest, CopyThatCannotStartRefusesTheConnection) {
  for (int spared : {0, 1}) {  // the copy towards the game, then the watch
    SCOPED_TRACE(spared);
    auto [game, ga] = MemPipe::Make(1 << 16);
    auto [rb, relay] = MemPipe::Make(1 << 16);
    test::ScopedLogCapture log;
    base::RefuseThreadStartsForTest(1, spared);
    EXPECT_TRUE(Proxy(*ga, *rb));
    base::RefuseThreadStartsForTest(0);
    log.Restore();
    EXPECT_TRUE(log->Has("proxy: connection refused: start thread: ", test::LogMatch::Part));
    EXPECT_TRUE(readAll(*relay).empty());
    EXPECT_TRUE(readAll(*game).empty());
  }
}

}  // namespace
}  // namespace tarvosel::tunnel
