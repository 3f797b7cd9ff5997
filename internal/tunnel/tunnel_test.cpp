/*
 * Tests for the tunnel's byte formatter, its connection and byte counters, the destination header
 * writer and the multiplexer settings. Stats is driven through Open, which returns an active count
 * and a done callback, through the counting wrapper Count around a stream, and through Snapshot.
 * LogLoop runs on its own thread against a fake clock that the test steps one period at a time.
 * ScriptRW and Capture are in-memory streams: one scripts reads and can be made to fail writes,
 * the other records exactly what was written.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/log.h"
#include "internal/base/tcp.h"
#include "internal/tunnel/dest.h"
#include "internal/tunnel/settings.h"
#include "internal/tunnel/stats.h"
#include "tests/support/log_capture.h"

namespace tarvosel::tunnel {
namespace {

using namespace std::chrono_literals;

// Worked numbers: 1280/1024 = 1.25 prints as 1.2 KiB, and 1048575 still prints as 1024.0 KiB
// because MiB starts only at 1048576. 5 GiB stays in MiB as 5120.0, and negative values print as
// plain bytes.
TEST(FmtBytes, Table) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},    {1536, "1.5 KiB"},         {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"}, {5368709120, "5120.0 MiB"}, {-5, "-5 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(FmtBytes(c.n), c.want) << c.n;
}

TEST(Stats, OpenAndDone) {
  Stats s;
  auto [a1, d1] = s.Open();
  auto [a2, d2] = s.Open();
  auto [a3, d3] = s.Open();
  EXPECT_EQ(a1, 1);
  EXPECT_EQ(a3, 3);
  d2();
  // Snapshot fields read {active, total, up, down}: done lowers only the active count, and the
  // total keeps every Open.
  EXPECT_EQ(s.Snapshot(), (StatsSnapshot{2, 3, 0, 0}));
}

// A stream that hands out a script of reads and takes every write.
class ScriptRW final : public base::ReadWriteCloser {
 public:
  std::vector<base::Result<std::size_t>> reads;
  base::Result<std::size_t> Read(std::span<std::uint8_t>) override {
    // Each call consumes the next scripted result, so the script needs one entry for every Read
    // the test makes.
    auto r = reads.front();
    reads.erase(reads.begin());
    return r;
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
    // Lets a test switch mid-stream from taking every write in full to failing with ErrClosed.
    if (failWrites) return base::Fail(base::ErrClosed);
    return p.size();
  }
  base::Status Close() override {
    ++closes;
    return {};
  }
  bool failWrites = false;
  int closes = 0;
};

TEST(Stats, CountingWrapper) {
  Stats s;
  ScriptRW inner;
  inner.reads = {std::size_t{100}, base::Fail(base::ErrEOF)};
  auto rw = s.Count(inner);
  std::uint8_t buf[200];
  EXPECT_EQ(*rw->Read(buf), 100u);
  auto end = rw->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(base::ErrEOF));  // passed through unchanged
  EXPECT_EQ(*rw->Write(base::ByteSpan(buf, 60)), 60u);
  inner.failWrites = true;
  EXPECT_FALSE(rw->Write(base::ByteSpan(buf, 60)));
  EXPECT_TRUE(rw->Close());
  EXPECT_EQ(inner.closes, 1);
  // Up holds the 100 bytes read and down the 60 bytes of the one successful write. The EOF and the
  // failed write add nothing, and no Open was made, so active and total stay 0.
  EXPECT_EQ(s.Snapshot(), (StatsSnapshot{0, 0, 100, 60}));
}

// The game client stops reading: the write to it fails part-way, and what
// did go out is still counted down.
TEST(Stats, DownCountsTheBytesOfAWriteThatFailsPartWay) {
  auto ln = base::TcpListener::Listen({base::IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(ln) << ln.error().Message();
  auto dialed = base::TcpConn::Dial((*ln)->Addr());
  ASSERT_TRUE(dialed) << dialed.error().Message();
  auto accepted = (*ln)->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  std::unique_ptr<base::TcpConn> game = std::move(*dialed);  // never reads

  Stats s;
  auto rw = s.Count(**accepted);
  // The deadline makes the blocked Write return with a timeout once both socket buffers are full;
  // without it the write would hang, since the dialed side never reads.
  ASSERT_TRUE((*accepted)->SetWriteDeadline(std::chrono::steady_clock::now() + 200ms));
  base::Bytes big(64 << 20, 1);  // far more than the two socket buffers hold
  auto w = rw->Write(big);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(base::ErrTimeout)) << w.error().Message();
  EXPECT_GT(w.error().Written(), 0u);
  EXPECT_LT(w.error().Written(), big.size());
  // Down must equal exactly the partial count that the error reports, so a failed write still adds
  // the bytes it did send.
  EXPECT_EQ(s.Snapshot().Down, static_cast<std::int64_t>(w.error().Written()));
}

// A fake clock that counts how often the loop went to sleep, so a test
// knows the loop has finished a tick before it looks at the log.
class CountingClock final : public base::Clock {
 public:
  base::WallTime Now() const override { return fake.Now(); }
  base::SteadyTime Steady() const override { return fake.Steady(); }
  // Counts the sleep and wakes WaitSleeps before delegating, so the count rises as the loop enters
  // each wait.
  bool SleepUntil(const base::Context& ctx, base::SteadyTime t) const override {
    {
      std::lock_guard lk(mu);
      ++sleeps;
      cv.notify_all();
    }
    return fake.SleepUntil(ctx, t);
  }
  // Blocks until the loop has begun at least n sleeps, then waits on the fake clock for a sleeper,
  // so that a following Advance reaches a loop that is really waiting.
  void WaitSleeps(int n) const {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return sleeps >= n; });
    fake.WaitForSleepers(1);
  }
  base::FakeClock fake;
  // These are mutable because SleepUntil and WaitSleeps are const, as the Clock interface
  // requires.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int sleeps = 0;
};

TEST(Stats, LogLoop) {
  test::ScopedLogCapture sink;
  CountingClock clock;
  Stats s;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread loop([&] { s.LogLoop(ctx, 30s, clock); });
  int ticks = 0;
  // One period: wait for the current sleep, advance 30 s to end it, then wait for the next sleep,
  // which the loop reaches only after logging.
  auto tick = [&] {
    clock.WaitSleeps(ticks + 1);
    clock.fake.Advance(30s);
    ++ticks;
    clock.WaitSleeps(ticks + 1);  // the line, if any, is written by now
  };

  tick();  // no traffic ever: nothing
  EXPECT_TRUE(sink->Take().empty());

  // One connection carried and closed within a period.
  auto [active, done] = s.Open();
  s.AddUp(1536);
  s.AddDown(2 * 1048576);
  done();
  tick();
  // Worked line: 1536 bytes is 1.5 KiB and 2*1048576 is 2.0 MiB. The + figures are the growth
  // since the last tick, so on the first line with traffic they equal the totals.
  EXPECT_EQ(sink->Take(), (std::vector<std::string>{
                              "stats: 0 active, 1 total, up 1.5 KiB (+1.5 KiB), down 2.0 MiB (+2.0 MiB)"}));
  // With no open connection and no growth since the last tick, the loop writes nothing.
  tick();
  EXPECT_TRUE(sink->Take().empty());

  // An open, idle connection: a line every tick with zero growth.
  auto [a2, done2] = s.Open();
  tick();
  tick();
  auto lines = sink->Take();
  ASSERT_EQ(lines.size(), 2u);
  // An open connection produces a line even with zero growth, shown as +0 B. The totals carry
  // over, and the total counts both Opens.
  EXPECT_EQ(lines[1], "stats: 1 active, 2 total, up 1.5 KiB (+0 B), down 2.0 MiB (+0 B)");
  done2();

  // Cancelling ends the loop's sleep, so join returns.
  cancel();
  loop.join();
}

class Capture final : public base::Writer {
 public:
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
    ++calls;
    got.insert(got.end(), p.begin(), p.end());
    return p.size();
  }
  int calls = 0;
  base::Bytes got;
};

// Lengths from 1 to 255 are accepted; 0 and 256 fail before anything is written.
TEST(WriteDest, Lengths) {
  struct Case {
    std::size_t len;
    const char* err;
  } cases[] = {{0, "dest length 0 out of range"}, {1, nullptr}, {255, nullptr},
               {256, "dest length 256 out of range"}};
  for (const auto& c : cases) {
    Capture w;
    std::string dest(c.len, 'a');
    auto r = WriteDest(w, dest);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_EQ(w.calls, 0);
    } else {
      ASSERT_TRUE(r);
      // A valid destination goes out in a single Write: one length byte, then the name, so 255
      // 'a's make 256 bytes.
      EXPECT_EQ(w.calls, 1);
      ASSERT_EQ(w.got.size(), c.len + 1);
      EXPECT_EQ(w.got[0], c.len);
      EXPECT_EQ(base::ToString(base::ByteSpan(w.got).subspan(1)), dest);
    }
  }
}

// Every field the relay's multiplexer is configured to match.
TEST(MuxConfig, IsAcceptedByTheMultiplexer) {
  auto c = MuxConfig();
  EXPECT_TRUE(smux::VerifyConfig(c));
  EXPECT_EQ(c.Version, 2);
  EXPECT_FALSE(c.KeepAliveDisabled);
  EXPECT_EQ(c.KeepAliveInterval, 10s);
  EXPECT_EQ(c.KeepAliveTimeout, 30s);
  // Sizes are in bytes: 32 KiB frames, a 4 MiB session receive buffer and a 2 MiB per-stream
  // buffer.
  EXPECT_EQ(c.MaxFrameSize, 32768u);
  EXPECT_EQ(c.MaxReceiveBuffer, 4194304u);
  EXPECT_EQ(c.MaxStreamBuffer, 2097152u);
}

}  // namespace
}  // namespace tarvosel::tunnel
