#include "internal/tunnel/proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/thread.h"
#include "internal/smux/memconn.h"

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
  std::thread p([&, a = ga.get(), b = rb.get()] { Proxy(*a, *b); });

  std::vector<std::uint8_t> up(300000), down(200000);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(i * 3);
  for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(i * 5 + 1);

  std::vector<std::uint8_t> atRelay;
  std::thread relaySide([&, r = relay.get()] {
    ASSERT_TRUE(r->Write(down).has_value());
    std::uint8_t buf[4096];
    while (atRelay.size() < up.size()) {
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
  EXPECT_EQ(atRelay, up);
  EXPECT_EQ(atGame, down);

  // The game client goes: the relay side ends at once, though the relay
  // still had more to say.
  (void)game->Close();
  p.join();
  EXPECT_TRUE(readAll(*relay).empty());
  EXPECT_FALSE(relay->Write(down).has_value());
}

// The game side of a test: a pipe end whose hang-up the test announces,
// and which ends the hang-up wait when it is closed, as a socket does.
class gameSide final : public base::ReadWriteCloser {
 public:
  explicit gameSide(base::ReadWriteCloser& end) : end_(end) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> p) override { return end_.Read(p); }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override { return end_.Write(p); }
  base::Status Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    return end_.Close();
  }
  void hangUp() {
    std::lock_guard lk(mu_);
    gone_ = true;
    cv_.notify_all();
  }
  GameHangup watch(const base::Clock& clock) {
    return GameHangup{[this]() -> base::Status {
                        std::unique_lock lk(mu_);
                        cv_.wait(lk, [&] { return gone_ || closed_; });
                        if (closed_) return base::Fail(base::ErrClosed);
                        return {};
                      },
                      &clock};
  }

 private:
  base::ReadWriteCloser& end_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool gone_ = false, closed_ = false;
};

struct lines : base::LogSink {
  std::mutex mu;
  std::vector<std::string> got;
  void WriteLine(std::string_view l) override {
    std::lock_guard lk(mu);
    got.emplace_back(l);
  }
  bool has(std::string_view part) {
    std::lock_guard lk(mu);
    for (const auto& l : got) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// A relay that keeps its session alive but never reads the stream: the copy
// towards it stands in a write, the copy towards the game in a read. The
// game client goes; both copies end and the connection is freed.
TEST(ProxyTest, GameHangupEndsCopiesStuckBehindARelayThatTakesNothing) {
  auto [game, ga] = MemPipe::Make(1 << 16);
  auto [rb, relay] = MemPipe::Make(1024);  // the relay's window, soon full
  gameSide a(*ga);
  base::FakeClock clock;
  auto sink = std::make_shared<lines>();
  auto prev = base::SetLogSink(sink);
  auto hangup = a.watch(clock);
  auto proxied = std::async(std::launch::async, [&, b = rb.get()] { Proxy(a, *b, hangup); });

  ASSERT_TRUE(game->Write(std::vector<std::uint8_t>(40000, 1)).has_value());
  (void)game->Close();
  a.hangUp();
  // The copy may reach its stuck write only after the first check: one
  // stall period at a time until the connection ends.
  const char* closing = "proxy: game client gone and the relay took nothing for 2s; closing the stream";
  for (int i = 0; i < 500 && !sink->has(closing); ++i) {
    clock.WaitForSleepers(1);
    clock.Advance(kStallAfterHangup);
    (void)proxied.wait_for(std::chrono::milliseconds(20));
  }
  bool ended = proxied.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) {  // unstick it, so the failure is reported rather than hung
    (void)relay->Close();
    (void)ga->Close();
  }
  proxied.wait();
  base::SetLogSink(prev);
  ASSERT_TRUE(ended) << "the connection outlived its game client";
  EXPECT_TRUE(sink->has(closing));
}

// The game client's last bytes are still on their way when it goes: a copy
// that moves, however slowly, is not cut short.
TEST(ProxyTest, GameHangupSparesACopyThatStillMoves) {
  auto [game, ga] = MemPipe::Make(1 << 17);
  auto [rb, relay] = MemPipe::Make(1024);
  gameSide a(*ga);
  base::FakeClock clock;
  auto hangup = a.watch(clock);
  auto proxied = std::async(std::launch::async, [&, b = rb.get()] { Proxy(a, *b, hangup); });

  std::vector<std::uint8_t> sent(100000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(game->Write(sent).has_value());
  (void)game->CloseWrite();
  a.hangUp();
  clock.WaitForSleepers(1);  // the watch has seen the hang-up
  std::vector<std::uint8_t> got;
  std::uint8_t buf[512];
  bool checked = false;
  while (got.size() < sent.size()) {
    auto n = relay->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message() << " after " << got.size();
    got.insert(got.end(), buf, buf + *n);
    // One stall check once two whole copy buffers have gone by.
    if (!checked && got.size() >= 70000) {
      checked = true;
      clock.Advance(kStallAfterHangup);
    }
  }
  EXPECT_EQ(got, sent);
  (void)relay->Close();
  proxied.wait();
}

// Out of threads: the connection is refused, both sides closed, and the
// program goes on.
TEST(ProxyTest, CopyThatCannotStartRefusesTheConnection) {
  for (int spared : {0, 1}) {  // the copy towards the game, then the hang-up watch
    SCOPED_TRACE(spared);
    auto [game, ga] = MemPipe::Make(1 << 16);
    auto [rb, relay] = MemPipe::Make(1 << 16);
    gameSide a(*ga);
    auto sink = std::make_shared<lines>();
    auto prev = base::SetLogSink(sink);
    base::RefuseThreadStartsForTest(1, spared);
    Proxy(a, *rb, a.watch(base::SystemClock()));
    base::RefuseThreadStartsForTest(0);
    base::SetLogSink(prev);
    EXPECT_TRUE(sink->has("proxy: connection refused: start thread: "));
    EXPECT_TRUE(readAll(*relay).empty());
    EXPECT_TRUE(readAll(*game).empty());
  }
}

}  // namespace
}  // namespace tarvosel::tunnel
