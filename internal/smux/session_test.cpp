#include "internal/smux/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/thread.h"
#include "internal/smux/memconn.h"

namespace tarvosel::smux {
namespace {

using namespace std::chrono_literals;

struct Frame {
  std::uint8_t ver, cmd;
  std::uint32_t sid;
  base::Bytes payload;
};

// The relay's end of the byte stream, spoken frame by frame by the test.
class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<base::ReadWriteCloser> c) : conn(std::move(c)) {}
  base::Status readFull(std::span<std::uint8_t> p) {
    std::size_t got = 0;
    while (got < p.size()) {
      auto r = conn->Read(p.subspan(got));
      if (!r) return base::Fail(r.error());
      got += *r;
    }
    return {};
  }
  Frame Next() {
    std::uint8_t h[8];
    EXPECT_TRUE(readFull(h));
    Frame f{h[0], h[1], base::LoadLE32(h + 4), base::Bytes(base::LoadLE16(h + 2))};
    EXPECT_TRUE(readFull(f.payload));
    return f;
  }
  // The next frame that is not a keep-alive.
  Frame NextNonNop() {
    for (;;) {
      Frame f = Next();
      if (f.cmd != kCmdNop) return f;
    }
  }
  void Send(std::uint8_t cmd, std::uint32_t sid, base::ByteSpan payload = {}, std::uint8_t ver = 2) {
    auto h = EncodeHeader({ver, cmd, static_cast<std::uint16_t>(payload.size()), sid});
    base::Bytes b(h.begin(), h.end());
    b.insert(b.end(), payload.begin(), payload.end());
    ASSERT_TRUE(conn->Write(b));
  }
  void SendUpdate(std::uint32_t sid, std::uint32_t consumed, std::uint32_t window) {
    std::uint8_t u[8];
    base::StoreLE32(u, consumed);
    base::StoreLE32(u + 4, window);
    Send(kCmdUpd, sid, u);
  }
  std::unique_ptr<base::ReadWriteCloser> conn;
};

Config TunnelLike() {
  Config c;
  c.MaxStreamBuffer = 2097152;
  c.MaxReceiveBuffer = 4194304;
  return c;
}

struct Fixture {
  explicit Fixture(Config cfg = TunnelLike(), const base::Clock& clock = base::SystemClock(),
                   std::size_t transportBuffer = 1 << 20) {
    auto [a, b] = test::MemPipe::Make(transportBuffer);
    auto s = Session::Client(std::move(a), cfg, clock);
    EXPECT_TRUE(s);
    session = *s;
    peer = std::make_unique<RawPeer>(std::move(b));
  }
  std::unique_ptr<Stream> Open() {
    auto st = session->OpenStream();
    EXPECT_TRUE(st) << st.error().Message();
    Frame f = peer->NextNonNop();
    EXPECT_EQ(f.cmd, kCmdSyn);
    EXPECT_EQ(f.sid, (*st)->ID());
    return std::move(*st);
  }
  std::shared_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
};

TEST(SmuxFrame, HeaderChecks) {
  struct Case {
    std::uint8_t ver, cmd;
    std::uint16_t len;
    bool ok;
  } cases[] = {
      {2, kCmdSyn, 0, true},  {2, kCmdFin, 0, true},   {2, kCmdPsh, 0, true},
      {2, kCmdPsh, 65535, true}, {2, kCmdNop, 0, true}, {2, kCmdUpd, 8, true},
      {1, kCmdPsh, 4, false}, {3, kCmdNop, 0, false},  {2, kCmdSyn, 1, false},
      {2, kCmdFin, 4, false}, {2, kCmdNop, 2, false},  {2, kCmdUpd, 7, false},
      {2, kCmdUpd, 9, false}, {2, 5, 0, false},        {2, 255, 0, false},
  };
  for (const auto& c : cases) {
    auto b = EncodeHeader({c.ver, c.cmd, c.len, 0x01020304});
    EXPECT_EQ(b[4], 0x04);  // little-endian id
    auto h = DecodeHeader(b.data());
    EXPECT_EQ(h.has_value(), c.ok) << int(c.ver) << " " << int(c.cmd) << " " << c.len;
    if (!h) {
      EXPECT_TRUE(h.error().Is(ErrInvalidProtocol));
    } else {
      EXPECT_EQ(h->sid, 0x01020304u);
    }
  }
}

TEST(SmuxSession, StreamIdsStartAtThreeAndExhaust) {
  Fixture f;
  auto a = f.Open();
  auto b = f.Open();
  EXPECT_EQ(a->ID(), 3u);
  EXPECT_EQ(b->ID(), 5u);
  f.session->SetNextStreamIdForTest(4294967293u);
  auto last = f.Open();
  EXPECT_EQ(last->ID(), 4294967295u);
  for (int i = 0; i < 2; ++i) {
    auto more = f.session->OpenStream();
    ASSERT_FALSE(more);
    EXPECT_TRUE(more.error().Is(ErrGoAway));
  }
  EXPECT_FALSE(f.session->IsClosed());
}

TEST(SmuxSession, WriteIsCutIntoFramesAndHonoursPeerWindow) {
  Fixture f;
  auto st = f.Open();
  base::Bytes data(70000);
  std::iota(data.begin(), data.end(), 0);
  ASSERT_TRUE(st->Write(data));
  std::vector<std::size_t> sizes;
  base::Bytes got;
  while (got.size() < data.size()) {
    Frame fr = f.peer->NextNonNop();
    ASSERT_EQ(fr.cmd, kCmdPsh);
    sizes.push_back(fr.payload.size());
    got.insert(got.end(), fr.payload.begin(), fr.payload.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 4464}));
  EXPECT_EQ(got, data);

  // The fresh window is 262144 bytes; 70000 are already outstanding.
  base::Bytes big(300000, 7);
  std::atomic<bool> done{false};
  std::thread w([&] {
    EXPECT_TRUE(st->Write(big));
    done = true;
  });
  std::size_t seen = 0;
  while (seen < 262144 - 70000) seen += f.peer->NextNonNop().payload.size();
  EXPECT_EQ(seen, 262144u - 70000u);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());  // stalled on the window
  f.peer->SendUpdate(st->ID(), 262144, 2097152);
  while (seen < big.size()) seen += f.peer->NextNonNop().payload.size();
  w.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(seen, big.size());

  // A peer that claims to have consumed more than was sent breaks the stream.
  f.peer->SendUpdate(st->ID(), 400000, 2097152);
  f.peer->Send(kCmdPsh, st->ID(), base::ToBytes("x"));  // read once the update is in
  base::Bytes one(1);
  ASSERT_TRUE(st->Read(one));
  auto bad = st->Write(big);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrConsumed));
}

// The window is an unsigned 32-bit count: a relay announcing 2^31 bytes or
// more must open the window wide, not make it negative and stall the writer.
TEST(SmuxSession, WindowOfTwoToTheThirtyOneOrMoreIsUnsigned) {
  for (std::uint32_t window : {0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(window);
    Fixture f;
    auto st = f.Open();
    f.peer->SendUpdate(st->ID(), 0, window);
    f.peer->Send(kCmdPsh, st->ID(), base::ToBytes("x"));  // read once the update is in
    base::Bytes one(1);
    ASSERT_TRUE(st->Read(one));
    ASSERT_EQ(f.peer->NextNonNop().cmd, kCmdUpd);  // our own update after the first read

    base::Bytes big(400000, 5);  // more than the initial window
    std::promise<bool> wrote;
    auto done = wrote.get_future();
    std::thread w([&] { wrote.set_value(st->Write(big).has_value()); });
    std::size_t seen = 0;
    std::thread drain([&] {
      // Reads until the data is in or the session ends under it.
      while (seen < big.size()) {
        std::uint8_t h[8];
        if (!f.peer->readFull(h)) return;
        base::Bytes payload(base::LoadLE16(h + 2));
        if (!f.peer->readFull(payload)) return;
        if (h[1] == kCmdPsh) seen += payload.size();
      }
    });
    // A stalled writer never finishes; end the session so the test does.
    bool finished = done.wait_for(10s) == std::future_status::ready;
    if (!finished) (void)f.session->Close();
    w.join();
    drain.join();
    ASSERT_TRUE(finished) << "writer stalled on a window of " << window;
    EXPECT_TRUE(done.get());
    EXPECT_EQ(seen, big.size());
  }
}

// Out of threads: no session, an error that says so, and the tasks that
// did start end with it.
TEST(SmuxSession, TaskThatCannotStartFailsTheSession) {
  for (int spared : {0, 1, 2}) {  // the reader, the sender, the keep-alive ticker
    SCOPED_TRACE(spared);
    auto [a, b] = test::MemPipe::Make();
    base::RefuseThreadStartsForTest(1, spared);
    auto s = Session::Client(std::move(a), TunnelLike());
    base::RefuseThreadStartsForTest(0);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with("smux: start thread: ")) << s.error().Message();
  }
}

TEST(SmuxSession, ReadsSendWindowUpdatesAfterFirstReadAndEachHalfBuffer) {
  Fixture f;
  auto st = f.Open();
  base::Bytes chunk(32768, 1);
  f.peer->Send(kCmdPsh, st->ID(), base::ByteSpan(chunk).first(100));
  base::Bytes buf(1 << 20);
  auto n = st->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  Frame u = f.peer->NextNonNop();
  ASSERT_EQ(u.cmd, kCmdUpd);
  EXPECT_EQ(u.sid, st->ID());
  EXPECT_EQ(base::LoadLE32(u.payload.data()), 100u);
  EXPECT_EQ(base::LoadLE32(u.payload.data() + 4), 2097152u);

  // Next update once 1 MiB more has been read.
  std::thread feeder([&] {
    for (int i = 0; i < 40; ++i) f.peer->Send(kCmdPsh, st->ID(), chunk);
  });
  std::size_t total = 100;
  while (total < 100 + 40 * 32768) {
    auto r = st->Read(buf);
    ASSERT_TRUE(r);
    total += *r;
  }
  feeder.join();
  u = f.peer->NextNonNop();
  ASSERT_EQ(u.cmd, kCmdUpd);
  std::uint32_t consumed = base::LoadLE32(u.payload.data());
  EXPECT_GE(consumed, 100u + 1048576u);
  EXPECT_LT(consumed, 100u + 1048576u + 1048576u);
}

TEST(SmuxSession, PeerCloseEndsReadsAfterBufferedBytesButWritesGoOn) {
  Fixture f;
  auto st = f.Open();
  f.peer->Send(kCmdPsh, st->ID(), base::ToBytes("hello"));
  f.peer->Send(kCmdFin, st->ID());
  base::Bytes buf(16);
  auto n = st->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(base::ToString(base::ByteSpan(buf).first(*n)), "hello");
  auto r = st->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrEOF));
  ASSERT_TRUE(st->Write(base::ToBytes("late")));
  (void)f.peer->NextNonNop();  // the update of the first read
  Frame d = f.peer->NextNonNop();
  EXPECT_EQ(d.cmd, kCmdPsh);
  EXPECT_EQ(base::ToString(d.payload), "late");

  ASSERT_TRUE(st->Close());
  Frame fin = f.peer->NextNonNop();
  EXPECT_EQ(fin.cmd, kCmdFin);
  EXPECT_EQ(fin.sid, st->ID());
  EXPECT_FALSE(st->Close());  // second close: fails, sends nothing
  EXPECT_EQ(f.session->NumStreams(), 0u);
}

TEST(SmuxSession, DataForClosedStreamIsDroppedWithoutTakingBudget) {
  Config cfg = TunnelLike();
  cfg.MaxReceiveBuffer = 65536;
  cfg.MaxStreamBuffer = 65536;
  Fixture f(cfg);
  auto gone = f.Open();
  auto live = f.Open();
  ASSERT_TRUE(gone->Close());
  (void)f.peer->NextNonNop();  // its close frame
  // Far more than the whole budget goes to the closed stream; if it were
  // counted the reader would stop and the live stream would starve.
  base::Bytes chunk(32768, 9);
  for (int i = 0; i < 10; ++i) f.peer->Send(kCmdPsh, gone->ID(), chunk);
  f.peer->Send(kCmdPsh, 999, chunk);  // a stream nobody opened
  f.peer->Send(kCmdPsh, live->ID(), base::ToBytes("ok"));
  base::Bytes buf(8);
  auto n = live->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(base::ToString(base::ByteSpan(buf).first(*n)), "ok");
}

TEST(SmuxSession, UnreadBytesReturnToBudgetOnClose) {
  Config cfg = TunnelLike();
  cfg.MaxReceiveBuffer = 65536;
  cfg.MaxStreamBuffer = 65536;
  Fixture f(cfg);
  auto full = f.Open();
  auto other = f.Open();
  base::Bytes chunk(32768, 9);
  f.peer->Send(kCmdPsh, full->ID(), chunk);
  f.peer->Send(kCmdPsh, full->ID(), chunk);  // budget now 0: the reader waits
  f.peer->Send(kCmdPsh, other->ID(), base::ToBytes("x"));
  for (int i = 0; i < 400 && f.session->ReceiveBudgetForTest() > 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(f.session->ReceiveBudgetForTest(), 0);
  ASSERT_TRUE(full->Close());
  base::Bytes buf(8);
  auto n = other->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
}

TEST(SmuxSession, StreamsOpenedByPeerNeverBlockTheReader) {
  Fixture f;
  auto st = f.Open();
  // Well past any accept backlog.
  for (std::uint32_t i = 0; i < 3000; ++i) f.peer->Send(kCmdSyn, 2 * i + 1000);
  f.peer->Send(kCmdPsh, st->ID(), base::ToBytes("through"));
  base::Bytes buf(16);
  auto n = st->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(base::ToString(base::ByteSpan(buf).first(*n)), "through");
  // They are refused with a close frame each.
  Frame fr = f.peer->NextNonNop();
  EXPECT_EQ(fr.cmd, kCmdFin);
  EXPECT_EQ(fr.sid, 1000u);
  EXPECT_EQ(f.session->NumStreams(), 1u);
}

TEST(SmuxSession, BrokenReaderFailsNextOpen) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> breakIt;
  } cases[] = {
      {"version 1 frame", [](RawPeer& p) { p.Send(kCmdNop, 0, {}, 1); }},
      {"command 5", [](RawPeer& p) { p.Send(5, 0); }},
      {"open with payload", [](RawPeer& p) { p.Send(kCmdSyn, 9, base::ToBytes("x")); }},
      {"transport ends", [](RawPeer& p) { (void)p.conn->Close(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto st = f.Open();
    c.breakIt(*f.peer);
    base::Bytes buf(8);
    auto r = st->Read(buf);  // wakes with the reader's error
    ASSERT_FALSE(r);
    auto o = f.session->OpenStream();
    ASSERT_FALSE(o);
    EXPECT_FALSE(f.session->IsClosed());  // not closed: the caller replaces it
  }
}

TEST(SmuxSession, KeepAliveSendsAndClosesSilentSession) {
  base::FakeClock clock;
  Fixture f(TunnelLike(), clock);
  auto st = f.Open();
  clock.WaitForSleepers(1);
  clock.Advance(10s);
  Frame nop = f.peer->Next();
  EXPECT_EQ(nop.cmd, kCmdNop);
  EXPECT_EQ(nop.sid, 0u);
  // A frame arrived before the first check: the session stays. The data
  // frame behind it shows when the reader has taken both.
  f.peer->Send(kCmdNop, 0);
  f.peer->Send(kCmdPsh, st->ID(), base::ToBytes("x"));
  base::Bytes one(1);
  ASSERT_TRUE(st->Read(one));
  clock.WaitForSleepers(1);
  clock.Advance(20s);  // t = 30 s: first check
  // The keep-alive of this tick shows the ticker has woken; it checks right
  // after and then sleeps again.
  while (f.peer->Next().cmd != kCmdNop) {
  }
  clock.WaitForSleepers(1);
  EXPECT_FALSE(f.session->IsClosed());
  clock.Advance(30s);  // t = 60 s: nothing since the last check
  for (int i = 0; i < 200 && !f.session->IsClosed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(f.session->IsClosed());
  EXPECT_FALSE(st->Read(one));
  EXPECT_FALSE(f.session->OpenStream());
}

// The ticker writes its keep-alive itself only while the transport has room:
// stuck in a write to a full transport, it could never close the dead session.
TEST(SmuxSession, KeepAliveNeverWaitsOnAFullTransport) {
  base::FakeClock clock;
  Fixture f(TunnelLike(), clock, /*transportBuffer=*/64);
  auto st = f.Open();
  // One frame fills the transport exactly; nothing is being written after it.
  ASSERT_TRUE(st->Write(base::Bytes(64 - kHeaderSize, 7)));
  clock.WaitForSleepers(1);
  clock.Advance(10s);  // the keep-alive: the transport is full
  clock.WaitForSleepers(1);
  clock.Advance(20s);  // t = 30 s: nothing seen from the peer
  for (int i = 0; i < 400 && !f.session->IsClosed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(f.session->IsClosed());
}

TEST(SmuxSession, KeepAliveSparesSessionWhoseBudgetIsExhausted) {
  base::FakeClock clock;
  Config cfg = TunnelLike();
  cfg.MaxReceiveBuffer = 32768;
  cfg.MaxStreamBuffer = 32768;
  Fixture f(cfg, clock);
  auto st = f.Open();
  f.peer->Send(kCmdPsh, st->ID(), base::Bytes(32768, 1));  // fills the budget
  for (int i = 0; i < 400 && f.session->ReceiveBudgetForTest() > 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(f.session->ReceiveBudgetForTest(), 0);
  for (int check = 1; check <= 2; ++check) {
    // First check: a frame was seen; second: silent, but the budget is 0.
    clock.WaitForSleepers(1);
    clock.Advance(30s);
    while (f.peer->Next().cmd != kCmdNop) {
    }
  }
  clock.WaitForSleepers(1);
  EXPECT_FALSE(f.session->IsClosed());
}

TEST(SmuxSession, CloseEndsStreamsAndBlockedWriters) {
  Fixture f;
  auto st = f.Open();
  base::Bytes big(400000, 3);
  std::thread w([&] {
    auto r = st->Write(big);  // stalls on the window
    EXPECT_FALSE(r);
  });
  std::thread r([&] {
    base::Bytes buf(8);
    EXPECT_FALSE(st->Read(buf));
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(f.session->Close());
  EXPECT_FALSE(f.session->Close());
  w.join();
  r.join();
  EXPECT_TRUE(f.session->IsClosed());
  EXPECT_FALSE(f.session->OpenStream());
}

// A relay that takes nothing of the whole session: the sender stands in one
// transport write. A stream closed behind it gives up its close frame after
// the time limit, and its writer, queued behind the stalled write, is let go
// instead of waiting as long as the session lives.
TEST(SmuxSession, WritersOfAClosedStreamAreLetGoWhenThePeerTakesNothing) {
  Fixture f(TunnelLike(), base::SystemClock(), 64);  // the peer reads no more than the opens
  f.session->SetOpenCloseTimeoutForTest(200ms);
  auto a = f.Open();
  auto b = f.Open();
  auto aw = std::async(std::launch::async, [&] { return a->Write(base::Bytes(40000, 1)).has_value(); });
  std::this_thread::sleep_for(20ms);  // a's first frame stands in the transport
  auto bw = std::async(std::launch::async, [&] { return b->Write(base::Bytes(1000, 2)).has_value(); });
  std::this_thread::sleep_for(20ms);  // b's frame waits in the queue behind it

  auto closed = b->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(base::ErrTimeout)) << closed.error().Message();
  bool letGo = bw.wait_for(5s) == std::future_status::ready;
  (void)f.session->Close();  // ends a's write, and b's if it was not let go
  EXPECT_TRUE(letGo) << "the closed stream's writer waits as long as the session";
  EXPECT_FALSE(bw.get());
  EXPECT_FALSE(aw.get());
}

TEST(SmuxSession, ConcurrentStreamsShareTheSenderFairly) {
  Fixture f;
  constexpr int kStreams = 8;
  std::vector<std::unique_ptr<Stream>> sts;
  for (int i = 0; i < kStreams; ++i) sts.push_back(f.Open());
  std::vector<std::thread> ws;
  for (int i = 0; i < kStreams; ++i) {
    ws.emplace_back([&, i] { EXPECT_TRUE(sts[i]->Write(base::Bytes(200000, std::uint8_t(i)))); });
  }
  std::map<std::uint32_t, std::size_t> got;
  std::size_t total = 0;
  while (total < kStreams * 200000u) {
    Frame fr = f.peer->NextNonNop();
    ASSERT_EQ(fr.cmd, kCmdPsh);
    for (auto b : fr.payload) ASSERT_EQ(b, std::uint8_t((fr.sid - 3) / 2));
    got[fr.sid] += fr.payload.size();
    total += fr.payload.size();
  }
  for (auto& t : ws) t.join();
  for (auto& [sid, n] : got) EXPECT_EQ(n, 200000u) << sid;
}

// A byte pipe for a session driven on the test's thread: nothing waits, so
// reading a direction that holds nothing more ends the stream (EOF).
class NoWaitPipe {
 public:
  class End final : public base::ReadWriteCloser {
   public:
    End(std::shared_ptr<base::Bytes> in, std::shared_ptr<base::Bytes> out)
        : in_(std::move(in)), out_(std::move(out)) {}
    base::Result<std::size_t> Read(std::span<std::uint8_t> p) override {
      if (closed_) return base::Fail(base::ErrClosed);
      if (pos_ == in_->size()) return base::Fail(base::ErrEOF);
      std::size_t n = std::min(p.size(), in_->size() - pos_);
      std::copy_n(in_->begin() + static_cast<std::ptrdiff_t>(pos_), n, p.begin());
      pos_ += n;
      return n;
    }
    base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
      if (closed_) return base::Fail(base::ErrClosed);
      out_->insert(out_->end(), p.begin(), p.end());
      return p.size();
    }
    base::Status Close() override {
      closed_ = true;
      return {};
    }

   private:
    std::shared_ptr<base::Bytes> in_, out_;
    std::size_t pos_ = 0;
    bool closed_ = false;
  };

  static std::pair<std::unique_ptr<End>, std::unique_ptr<End>> Make() {
    auto ab = std::make_shared<base::Bytes>();
    auto ba = std::make_shared<base::Bytes>();
    return {std::make_unique<End>(ba, ab), std::make_unique<End>(ab, ba)};
  }
};

TEST(SmuxSession, DrivenSessionRunsOnTheCallersThreadAndNeverWaits) {
  Config cfg;
  cfg.KeepAliveDisabled = true;
  cfg.MaxReceiveBuffer = 1024;
  cfg.MaxStreamBuffer = 1024;
  auto [mine, theirs] = NoWaitPipe::Make();
  RawPeer peer(std::move(theirs));
  auto s = Session::DrivenClientForTest(std::move(mine), cfg);
  ASSERT_TRUE(s);
  Session& session = **s;
  auto opened = session.OpenStream();
  ASSERT_TRUE(opened) << opened.error().Message();
  Stream& st = **opened;
  // No sender task: the open frame is out as soon as OpenStream returns.
  Frame f = peer.Next();
  EXPECT_EQ(f.cmd, kCmdSyn);
  EXPECT_EQ(f.sid, 3u);
  // Nothing could ever deliver bytes while this thread waits, so it does not.
  base::Bytes buf(4096);
  auto r = st.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrTimeout));

  peer.Send(kCmdPsh, 3, base::Bytes(800, 1));
  peer.Send(kCmdPsh, 3, base::Bytes(800, 2));  // past the budget: the reader stops here
  peer.Send(kCmdSyn, 2);
  peer.SendUpdate(3, 0, 0);  // the relay's window shuts
  peer.Send(kCmdPsh, 3, base::ToBytes("tail"));
  peer.Send(kCmdFin, 3);

  ASSERT_TRUE(session.ReadFramesForTest());
  EXPECT_EQ(session.ReceiveBudgetForTest(), 1024 - 1600);
  std::size_t got = 0;
  for (auto n = st.Read(buf); n; n = st.Read(buf)) got += *n;
  EXPECT_EQ(got, 1600u);
  EXPECT_EQ(session.ReceiveBudgetForTest(), 1024);
  f = peer.Next();
  EXPECT_EQ(f.cmd, kCmdUpd);

  EXPECT_FALSE(session.ReadFramesForTest());  // the transport ended
  f = peer.Next();  // the relay's stream, refused on this thread
  EXPECT_EQ(f.cmd, kCmdFin);
  EXPECT_EQ(f.sid, 2u);
  auto n = st.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(base::ToString(base::ByteSpan(buf).first(*n)), "tail");
  r = st.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrEOF));
  // Only this thread could read the update that reopens the window.
  auto w = st.Write(base::ToBytes("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(base::ErrTimeout));

  ASSERT_TRUE(st.Close());
  f = peer.Next();
  EXPECT_EQ(f.cmd, kCmdFin);
  EXPECT_EQ(f.sid, 3u);
  EXPECT_TRUE(session.Close());
}

}  // namespace
}  // namespace tarvosel::smux
