#include "internal/tap/tee.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/thread.h"
#include "tests/support/log_capture.h"

namespace tarvosel::tap {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The game side of a connection: reads come from a script, writes are
// kept.
class fakeStream final : public base::ReadWriteCloser {
 public:
  explicit fakeStream(std::deque<Bytes> script) : script_(std::move(script)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> p) override {
    std::lock_guard lk(mu_);
    if (script_.empty()) return base::Fail(base::ErrEOF);
    auto b = std::move(script_.front());
    script_.pop_front();
    std::copy(b.begin(), b.end(), p.begin());
    return b.size();
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
    std::lock_guard lk(mu_);
    written.insert(written.end(), p.begin(), p.end());
    return p.size();
  }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    ++closes;
    return {};
  }
  std::mutex mu_;
  std::deque<Bytes> script_;
  Bytes written;
  int closes = 0;
};

// An observer writer that keeps what it is given, can be made to block
// until released, or to fail.
class observerWriter final : public base::Writer {
 public:
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
    std::unique_lock lk(mu);
    ++calls;
    cv.notify_all();
    cv.wait(lk, [&] { return !blocked; });
    if (fail) return base::Fail(base::Errorf("observer gone"));
    got.insert(got.end(), p.begin(), p.end());
    return p.size();
  }
  void release() {
    std::lock_guard lk(mu);
    blocked = false;
    cv.notify_all();
  }
  void waitCalls(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return calls >= n; });
  }
  Bytes bytes() {
    std::lock_guard lk(mu);
    return got;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, fail = false;
  int calls = 0;
  Bytes got;
};

// Outlives the tee's detached tasks: the test waits for Close before it
// lets go of it.
struct observerConn final : Conn {
  observerWriter up, down;
  std::mutex mu;
  std::condition_variable cv;
  int closes = 0;
  base::Writer& ClientToServer() override { return up; }
  base::Writer& ServerToClient() override { return down; }
  base::Status Close() override {
    std::lock_guard lk(mu);
    ++closes;
    cv.notify_all();
    return base::Fail(base::Errorf("already gone"));
  }
  void waitClosed() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closes > 0; });
  }
  int closeCount() {
    std::lock_guard lk(mu);
    return closes;
  }
};

// Forwards to a shared observerConn so the test keeps it after the tee
// has taken ownership.
struct borrowedConn final : Conn {
  explicit borrowedConn(std::shared_ptr<observerConn> o) : o_(std::move(o)) {}
  base::Writer& ClientToServer() override { return o_->up; }
  base::Writer& ServerToClient() override { return o_->down; }
  base::Status Close() override { return o_->Close(); }
  std::shared_ptr<observerConn> o_;
};

// The closer logs after the observer's Close has returned; a test waits for
// the line itself before counting.
int waitCount(const test::LogCapture& log, std::string_view needle) {
  (void)log.WaitFor(needle, test::LogMatch::Part, 0, std::chrono::seconds(5));
  return log.Count(needle, test::LogMatch::Part);
}

class TeeTest : public ::testing::Test {
 protected:
  test::ScopedLogCapture log;
};

Bytes chunk(std::size_t i) { return Bytes(1 + i % 7, static_cast<std::uint8_t>(i)); }

TEST_F(TeeTest, ObserverSeesEveryByteBothWays) {
  std::deque<Bytes> script;
  Bytes sent;
  // Fewer chunks than the backlog holds, so a slow pump cannot detach.
  for (std::size_t i = 0; i < chunkBacklog / 2; ++i) {
    script.push_back(chunk(i));
    sent.insert(sent.end(), script.back().begin(), script.back().end());
  }
  fakeStream rw(script);
  auto obs = std::make_shared<observerConn>();
  auto t = Tee(rw, std::make_unique<borrowedConn>(obs), "203.0.113.7:8000");
  std::uint8_t buf[64];
  Bytes read, wrote;
  for (;;) {
    auto n = t->Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(base::ErrEOF));
      break;
    }
    read.insert(read.end(), buf, buf + *n);
    ASSERT_TRUE(t->Write(std::span<const std::uint8_t>(buf, *n)).has_value());
    wrote.insert(wrote.end(), buf, buf + *n);
  }
  ASSERT_TRUE(t->Close().has_value());
  obs->waitClosed();
  EXPECT_EQ(read, sent);
  EXPECT_EQ(rw.written, sent);
  EXPECT_EQ(obs->up.bytes(), sent);
  EXPECT_EQ(obs->down.bytes(), sent);
  EXPECT_EQ(waitCount(*log, "tap 203.0.113.7:8000: close: already gone"), 1);
  EXPECT_EQ(log->Count("killed", test::LogMatch::Part), 0);
}

TEST_F(TeeTest, BlockedObserverIsDetachedAndRelayingGoesOn) {
  std::deque<Bytes> script;
  Bytes sent;
  for (std::size_t i = 0; i < 1000; ++i) {
    script.push_back(chunk(i));
    sent.insert(sent.end(), script.back().begin(), script.back().end());
  }
  fakeStream rw(script);
  auto obs = std::make_shared<observerConn>();
  obs->up.blocked = true;
  auto t = Tee(rw, std::make_unique<borrowedConn>(obs), "198.51.100.1:443");
  std::uint8_t buf[64];
  Bytes read;
  // The pump takes the first chunk and blocks in it; 256 more fill its
  // queue; the next one detaches the observer.
  ASSERT_TRUE(t->Read(buf).has_value());
  obs->up.waitCalls(1);
  for (;;) {
    auto n = t->Read(buf);
    if (!n) break;
    read.insert(read.end(), buf, buf + *n);
  }
  read.insert(read.begin(), sent.begin(), sent.begin() + 1);
  EXPECT_EQ(read, sent);
  EXPECT_EQ(log->Count("tap 198.51.100.1:443: killed: observer backlog full (tunnel unaffected)",
                       test::LogMatch::Part),
            1);
  ASSERT_TRUE(t->Close().has_value());
  obs->up.release();
  obs->waitClosed();
  // What was queued before the detach still reached the observer: the
  // first chunk and the 256 behind it, nothing after.
  Bytes want(sent.begin(), sent.begin() + 1);
  std::size_t off = 1;
  for (std::size_t i = 1; i <= chunkBacklog; ++i) off += chunk(i).size();
  EXPECT_EQ(obs->up.bytes(), Bytes(sent.begin(), sent.begin() + static_cast<long>(off)));
}

TEST_F(TeeTest, FailingObserverIsDetachedOtherDirectionDrains) {
  fakeStream rw({{1, 2, 3}});
  auto obs = std::make_shared<observerConn>();
  obs->up.fail = true;
  obs->down.blocked = true;
  auto t = Tee(rw, std::make_unique<borrowedConn>(obs), "192.0.2.1:1");
  Bytes down1 = {9, 9}, down2 = {8};
  ASSERT_TRUE(t->Write(down1).has_value());
  obs->down.waitCalls(1);
  ASSERT_TRUE(t->Write(down2).has_value());  // queued behind the blocked write
  std::uint8_t buf[8];
  ASSERT_TRUE(t->Read(buf).has_value());
  obs->up.waitCalls(1);
  obs->down.release();
  ASSERT_TRUE(t->Close().has_value());
  obs->waitClosed();
  EXPECT_EQ(log->Count("tap 192.0.2.1:1: killed: observer write: observer gone (tunnel unaffected)",
                       test::LogMatch::Part),
            1);
  EXPECT_EQ(obs->down.bytes(), (Bytes{9, 9, 8}));
}

TEST_F(TeeTest, CloserWaitsForGraceThenClosesOnceEvenWhenTwiceClosed) {
  base::FakeClock clock;
  fakeStream rw({});
  auto obs = std::make_shared<observerConn>();
  obs->down.blocked = true;
  auto t = Tee(rw, std::make_unique<borrowedConn>(obs), "192.0.2.2:2", clock);
  ASSERT_TRUE(t->Write(Bytes{1}).has_value());
  obs->down.waitCalls(1);
  EXPECT_EQ(obs->closeCount(), 0) << "not before the detach";
  ASSERT_TRUE(t->Close().has_value());
  ASSERT_TRUE(t->Close().has_value());
  EXPECT_EQ(rw.closes, 2);
  clock.WaitForSleepers(1);  // the closer, waiting for the stuck pump
  EXPECT_EQ(obs->closeCount(), 0);
  clock.Advance(closeGrace);
  obs->waitClosed();
  obs->down.release();
  t.reset();
  EXPECT_EQ(obs->closeCount(), 1);
  EXPECT_EQ(waitCount(*log, "tap 192.0.2.2:2: close: already gone"), 1);
}

// Out of threads (the closer, then either pump): no tee, a log line, the
// observer closed once, and the connection itself untouched.
TEST_F(TeeTest, TasksThatCannotStartLeaveTheConnectionUntapped) {
  for (int spared : {0, 1, 2}) {
    SCOPED_TRACE(spared);
    fakeStream rw({});
    auto obs = std::make_shared<observerConn>();
    base::RefuseThreadStartsForTest(1, spared);
    auto t = Tee(rw, std::make_unique<borrowedConn>(obs), "192.0.2.3:3");
    base::RefuseThreadStartsForTest(0);
    EXPECT_EQ(t, nullptr);
    obs->waitClosed();
    EXPECT_EQ(rw.closes, 0);
    EXPECT_EQ(waitCount(*log, "tap 192.0.2.3:3: not observed: start thread: "), spared + 1);
    EXPECT_EQ(obs->closeCount(), 1);
  }
}

}  // namespace
}  // namespace tarvosel::tap
