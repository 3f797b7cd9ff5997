#include "internal/kcp/kcp.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/base/bytes.h"

namespace tarvosel::kcp {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kConv = 0x11223344;

struct Capture : KcpOutput {
  std::vector<Bytes> packets;
  void OnOutput(std::uint8_t* buf, std::size_t headroom, std::size_t len) override {
    packets.emplace_back(buf + headroom, buf + headroom + len);
  }
};

struct Seg {
  std::uint32_t conv;
  std::uint8_t cmd, frg;
  std::uint16_t wnd;
  std::uint32_t ts, sn, una, len;
};

std::vector<Seg> Parse(const Bytes& p) {
  std::vector<Seg> out;
  std::size_t off = 0;
  while (off + kOverhead <= p.size()) {
    const std::uint8_t* q = p.data() + off;
    Seg s{base::LoadLE32(q), q[4], q[5], base::LoadLE16(q + 6), base::LoadLE32(q + 8),
          base::LoadLE32(q + 12), base::LoadLE32(q + 16), base::LoadLE32(q + 20)};
    out.push_back(s);
    off += kOverhead + s.len;
  }
  return out;
}

std::vector<Seg> ParseAll(const std::vector<Bytes>& ps) {
  std::vector<Seg> out;
  for (const auto& p : ps) {
    auto s = Parse(p);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

Bytes Segment(std::uint8_t cmd, std::uint32_t sn, std::uint32_t ts, std::uint32_t una,
              std::uint16_t wnd = 512, std::size_t len = 0, std::uint32_t conv = kConv) {
  Bytes b(kOverhead + len, 0x5A);
  base::StoreLE32(b.data(), conv);
  b[4] = cmd;
  b[5] = 0;
  base::StoreLE16(b.data() + 6, wnd);
  base::StoreLE32(b.data() + 8, ts);
  base::StoreLE32(b.data() + 12, sn);
  base::StoreLE32(b.data() + 16, una);
  base::StoreLE32(b.data() + 20, static_cast<std::uint32_t>(len));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The tunnel's settings: stream mode, no-delay 1/10/2/1, windows 256/512,
// KCP MTU 1314 (1322 less the error-correction header).
struct Tuned {
  Capture cap;
  Kcp k{kConv, &cap};
  Tuned() {
    k.SetHeadroom(8);
    EXPECT_TRUE(k.SetMtu(1314));
    k.SetStreamMode(true);
    k.SetNoDelay(1, 10, 2, 1);
    k.SetWindowSize(256, 512);
  }
  // The peer opens its window wide, as the relay does with its first packet.
  void OpenPeerWindow(std::uint32_t now) {
    k.Input(Segment(kCmdWins, 0, 0, 0, 512), true, now);
    cap.packets.clear();
  }
};

TEST(KcpEngineTest, A3000ByteWriteLeavesAsThreeSegments) {
  Tuned t;
  EXPECT_EQ(t.k.Mss(), 1290u);
  Bytes data(3000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  t.k.Send(data);
  t.k.Flush(1000, false);
  ASSERT_EQ(t.cap.packets.size(), 3u);
  const std::size_t want_pkt[] = {1314, 1314, 444};
  const std::uint32_t want_len[] = {1290, 1290, 420};
  Bytes joined;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(t.cap.packets[i].size(), want_pkt[i]);
    auto segs = Parse(t.cap.packets[i]);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].cmd, kCmdPush);
    EXPECT_EQ(segs[0].sn, i);
    EXPECT_EQ(segs[0].frg, 0);
    EXPECT_EQ(segs[0].len, want_len[i]);
    EXPECT_EQ(segs[0].ts, 1000u);
    EXPECT_EQ(segs[0].wnd, 512);
    joined.insert(joined.end(), t.cap.packets[i].begin() + kOverhead, t.cap.packets[i].end());
  }
  EXPECT_EQ(joined, data);
}

TEST(KcpEngineTest, StreamModeTopsUpTheLastQueuedSegment) {
  Tuned t;
  t.k.SetWindowSize(256, 512);
  // The peer's window is still the assumed 32, so 40 segments queue up and
  // only 32 go out; a further write tops up the last queued one.
  Bytes big(40 * 1290 - 100, 1);
  t.k.Send(big);
  t.k.Send(Bytes(60, 2));
  EXPECT_EQ(t.k.WaitSnd(), 40u);
  t.k.Flush(0, false);
  EXPECT_EQ(ParseAll(t.cap.packets).size(), 32u);
}

TEST(KcpEngineTest, AcknowledgesWithinTheReceiveWindowOnly) {
  struct Case {
    const char* name;
    std::uint32_t sn;
    bool acked;
    std::uint32_t una;       // in the ack: rcv_nxt after the push
    std::size_t readable;  // bytes in order
  };
  // rcv_nxt is 5 after five in-order pushes of 10 bytes.
  for (const Case c : {Case{"next", 5, true, 6, 60}, Case{"last in window", 5 + 511, true, 5, 50},
                       Case{"at window end", 5 + 512, false, 5, 50},
                       Case{"far beyond", 5 + 5000, false, 5, 50},
                       Case{"duplicate below rcv_nxt", 3, true, 5, 50}}) {
    Tuned t;
    for (std::uint32_t sn = 0; sn < 5; ++sn) t.k.Input(Segment(kCmdPush, sn, 100, 0, 512, 10), true, 100);
    t.k.Flush(100, true);
    t.cap.packets.clear();
    ASSERT_EQ(t.k.RcvNxt(), 5u);
    auto r = t.k.Input(Segment(kCmdPush, c.sn, 200, 0, 512, 10), true, 200);
    EXPECT_EQ(r.acks_pending, c.acked) << c.name;
    t.k.Flush(200, true);
    auto segs = ParseAll(t.cap.packets);
    if (c.acked) {
      ASSERT_EQ(segs.size(), 1u) << c.name;
      EXPECT_EQ(segs[0].cmd, kCmdAck);
      EXPECT_EQ(segs[0].sn, c.sn);
      EXPECT_EQ(segs[0].ts, 200u);  // echoes the push's ts
      EXPECT_EQ(segs[0].una, c.una);
    } else {
      EXPECT_TRUE(segs.empty()) << c.name;
    }
    EXPECT_EQ(t.k.Readable(), c.readable) << c.name;
  }
}

TEST(KcpEngineTest, AckListLeavesOutAcksCoveredByUnaExceptTheLast) {
  Tuned t;
  // 0, 1, 2 in order, then 1 again: acks 0,1,2 are below rcv_nxt=3 by the
  // time the list is written; only the last entry (the duplicate 1) stays.
  Bytes pkt = Cat({Segment(kCmdPush, 0, 10, 0, 512, 4), Segment(kCmdPush, 1, 11, 0, 512, 4),
                   Segment(kCmdPush, 2, 12, 0, 512, 4), Segment(kCmdPush, 5, 13, 0, 512, 4),
                   Segment(kCmdPush, 1, 14, 0, 512, 4)});
  t.k.Input(pkt, true, 20);
  t.k.Flush(20, true);
  auto segs = ParseAll(t.cap.packets);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].sn, 5u);
  EXPECT_EQ(segs[1].sn, 1u);
  EXPECT_EQ(segs[1].ts, 14u);
  for (const auto& s : segs) EXPECT_EQ(s.una, 3u);
}

TEST(KcpEngineTest, ABadSegmentStopsThePacketButEarlierOnesStand) {
  struct Case {
    const char* name;
    Bytes second;
  };
  Bytes badlen = Segment(kCmdPush, 1, 1, 0, 512, 8);
  base::StoreLE32(badlen.data() + 20, 1000);
  for (const auto& c : {Case{"foreign conv", Segment(kCmdPush, 1, 1, 0, 512, 8, kConv + 1)},
                        Case{"unknown cmd", Segment(80, 1, 1, 0, 512, 8)},
                        Case{"length beyond packet", badlen}}) {
    Tuned t;
    Bytes pkt = Cat({Segment(kCmdPush, 0, 1, 0, 512, 8), c.second, Segment(kCmdPush, 2, 1, 0, 512, 8)});
    auto r = t.k.Input(pkt, true, 5);
    EXPECT_TRUE(r.malformed) << c.name;
    EXPECT_EQ(t.k.RcvNxt(), 1u) << c.name;
    EXPECT_EQ(t.k.Readable(), 8u) << c.name;
    EXPECT_EQ(t.k.AckListSize(), 1u) << c.name;
  }
  Tuned t;
  EXPECT_TRUE(t.k.Input(Bytes(23, 0), true, 0).malformed);
}

TEST(KcpEngineTest, RoundTripEstimateFollowsTheSamples) {
  Tuned t;
  t.OpenPeerWindow(0);
  struct Step {
    std::int32_t sample;
    std::int32_t srtt, rttvar;
    std::uint32_t rto;
  };
  // srtt += delta/8; rttvar moves by a quarter of the difference (or a 32nd
  // when the sample is well below); RTO = srtt + max(10, 4*rttvar), >= 30.
  const Step steps[] = {
      {100, 100, 50, 300}, {100, 100, 37, 248}, {20, 90, 38, 242},
      {4, 79, 39, 235},    {0, 69, 40, 229},    {300, 97, 87, 445},
  };
  std::uint32_t now = 1000;
  std::uint32_t sn = 0;
  for (const Step& s : steps) {
    t.k.Send(Bytes(10, 0));
    t.k.Flush(now, false);
    t.k.Input(Segment(kCmdAck, sn, now, sn + 1), true, now + static_cast<std::uint32_t>(s.sample));
    EXPECT_EQ(t.k.Srtt(), s.srtt) << s.sample;
    EXPECT_EQ(t.k.RttVar(), s.rttvar) << s.sample;
    EXPECT_EQ(t.k.Rto(), s.rto) << s.sample;
    now += 1000;
    ++sn;
  }
  // Recovered packets (direct = false) feed no sample; small ones hit the floor.
  Tuned u;
  u.OpenPeerWindow(0);
  u.k.Send(Bytes(10, 0));
  u.k.Flush(0, false);
  u.k.Input(Segment(kCmdAck, 0, 0, 1), false, 5);
  EXPECT_EQ(u.k.Rto(), kRtoDefault);
  u.k.Send(Bytes(10, 0));
  u.k.Flush(10, false);
  u.k.Input(Segment(kCmdAck, 1, 10, 2), true, 11);
  EXPECT_EQ(u.k.Rto(), 30u);
}

std::vector<std::uint32_t> PushSns(const std::vector<Bytes>& ps) {
  std::vector<std::uint32_t> sns;
  for (const auto& s : ParseAll(ps)) {
    if (s.cmd == kCmdPush) sns.push_back(s.sn);
  }
  return sns;
}

TEST(KcpEngineTest, TimeoutResendBacksOffByHalfTheRto) {
  Tuned t;
  t.OpenPeerWindow(0);
  t.k.Send(Bytes(100, 0));
  // RTO 200: due at 200. Nothing else waits, so no tick is asked for before.
  EXPECT_EQ(t.k.Flush(0, false), 200u);
  t.cap.packets.clear();
  EXPECT_EQ(t.k.Flush(199, false), 1u);
  EXPECT_TRUE(t.cap.packets.empty());
  EXPECT_EQ(t.k.Flush(200, false), 300u);  // resent; timeout 200 + 100 = 300, due at 500
  EXPECT_EQ(PushSns(t.cap.packets), std::vector<std::uint32_t>{0});
  t.cap.packets.clear();
  t.k.Flush(499, false);
  EXPECT_TRUE(t.cap.packets.empty());
  t.k.Flush(500, false);  // timeout 400, due at 900
  EXPECT_EQ(PushSns(t.cap.packets), std::vector<std::uint32_t>{0});
  t.cap.packets.clear();
  t.k.Flush(899, false);
  EXPECT_TRUE(t.cap.packets.empty());
  t.k.Flush(900, false);
  EXPECT_EQ(PushSns(t.cap.packets), std::vector<std::uint32_t>{0});
}

TEST(KcpEngineTest, FastAndEarlyResend) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> acked;  // sns acked out of order (sent at ts 0)
    bool queue_more;                   // a new segment goes out in the same output
    std::vector<std::uint32_t> resent;
  };
  const Case cases[] = {
      // Acks of 1 and 3 pass 0 twice (fast resend) and 2 once: 2 goes again
      // early only when no new segment leaves in the same output.
      {"two skips, new data", {1, 3}, true, {0}},
      {"two skips, nothing new", {1, 3}, false, {0, 2}},
      {"one skip, new data", {1}, true, {}},
      {"one skip, nothing new (early)", {1}, false, {0}},
      {"no skips", {}, false, {}},
  };
  for (const Case& c : cases) {
    Tuned t;
    t.OpenPeerWindow(0);
    t.k.Send(Bytes(5 * 1290, 0));
    t.k.Flush(0, false);
    t.cap.packets.clear();
    for (std::uint32_t sn : c.acked) t.k.Input(Segment(kCmdAck, sn, 0, 0), true, 5);
    if (c.queue_more) t.k.Send(Bytes(10, 0));
    t.k.Flush(6, false);
    auto sns = PushSns(t.cap.packets);
    if (c.queue_more) {
      ASSERT_FALSE(sns.empty());
      EXPECT_EQ(sns.back(), 5u) << c.name;
      sns.pop_back();
    }
    EXPECT_EQ(sns, c.resent) << c.name;
    // Once fast-resent, a segment waits for its timeout: more skips do not
    // send it again.
    t.cap.packets.clear();
    t.k.Input(Segment(kCmdAck, 4, 6, 0), true, 7);
    t.k.Flush(8, false);
    for (std::uint32_t sn : PushSns(t.cap.packets)) {
      for (std::uint32_t r : c.resent) EXPECT_NE(sn, r) << c.name;
    }
  }
}

// Segments that only wait for their acknowledgements need no ticks; the
// interval still runs while anything else waits on a flush.
TEST(KcpEngineTest, AsksForTicksOnlyWhileMoreThanTimersWait) {
  struct Case {
    const char* name;
    std::uint16_t peer_wnd;            // the peer's window (0: shut)
    std::size_t segments;              // sent at ts 0
    std::vector<std::uint32_t> acked;  // sns acked out of order at ts 5
    bool queue_more;                   // a new segment leaves at ts 6 too
    std::uint32_t want;                // Flush(6)'s answer
  };
  const Case cases[] = {
      {"in flight only", 512, 3, {}, false, 194},
      {"queued behind a full window", 2, 3, {}, false, 10},
      {"peer window shut", 0, 1, {}, false, 10},
      // New data leaves instead of the early resend, which the next tick
      // sends if no acknowledgement comes first.
      {"a skipped segment awaits its early resend", 512, 3, {1}, true, 10},
      {"the skipped segment was resent early", 512, 3, {1}, false, 30},  // RTO now 30
  };
  for (const Case& c : cases) {
    Tuned t;
    t.k.Input(Segment(kCmdWins, 0, 0, 0, c.peer_wnd), true, 0);
    t.k.Send(Bytes(c.segments * 1290, 0));
    t.k.Flush(0, false);
    for (std::uint32_t sn : c.acked) t.k.Input(Segment(kCmdAck, sn, 0, 0), true, 5);
    if (c.queue_more) t.k.Send(Bytes(10, 0));
    EXPECT_EQ(t.k.Flush(6, false), c.want) << c.name;
  }
}

TEST(KcpEngineTest, SkipsCountOnlyForSegmentsSentBeforeTheAckedOne) {
  Tuned t;
  t.OpenPeerWindow(0);
  t.k.Send(Bytes(3 * 1290, 0));
  t.k.Flush(0, false);
  t.k.Flush(200, false);  // 0, 1, 2 resent at ts 200 (timeout)
  t.cap.packets.clear();
  // Acks of 2 that echo the first transmission (ts 0) say nothing about the
  // retransmissions at 200.
  t.k.Input(Segment(kCmdAck, 2, 0, 0), true, 210);
  t.k.Input(Segment(kCmdAck, 2, 0, 0), true, 210);
  t.k.Flush(211, false);
  EXPECT_TRUE(PushSns(t.cap.packets).empty());
}

TEST(KcpEngineTest, UnaAndAcksReleaseSegmentsAndOpenTheWindow) {
  Tuned t;
  t.OpenPeerWindow(0);
  t.k.Send(Bytes(300 * 1290, 0));
  t.k.Flush(0, false);
  EXPECT_EQ(t.k.SndNxt(), 256u);  // the send window
  EXPECT_EQ(t.k.WaitSnd(), 300u);
  auto r = t.k.Input(Cat({Segment(kCmdAck, 0, 0, 10), Segment(kCmdAck, 12, 0, 10)}), true, 5);
  EXPECT_TRUE(r.una_advanced);
  EXPECT_EQ(t.k.SndUna(), 10u);
  EXPECT_EQ(t.k.WaitSnd(), 290u);
  t.k.Input(Segment(kCmdAck, 10, 0, 0), true, 5);
  t.k.Input(Segment(kCmdAck, 11, 0, 0), true, 5);
  EXPECT_EQ(t.k.SndUna(), 13u);  // 12 was acked already
  t.cap.packets.clear();
  t.k.Flush(6, false);
  auto sns = PushSns(t.cap.packets);
  ASSERT_FALSE(sns.empty());
  EXPECT_EQ(sns.front(), 256u);
  EXPECT_EQ(t.k.SndNxt(), 13u + 256u);
}

// Queued segments wait for a batch's worth of room, but never for more room
// than a small peer window can give.
TEST(KcpEngineTest, SendBatchFitsOnceABatchOrTheWholeQueueFits) {
  struct Case {
    const char* name;
    std::uint16_t peer_wnd;
    std::size_t segments;  // sent at ts 0
    std::uint32_t una;     // acknowledged at ts 5
    bool want;
  };
  const Case cases[] = {
      {"nothing queued", 512, 10, 0, false},
      {"window full", 512, 300, 0, false},
      {"room for fewer than a batch", 512, 300, 15, false},
      {"room for a batch", 512, 300, 16, true},
      {"room for the whole queue", 512, 260, 4, true},
      {"half of a small peer window", 8, 40, 4, true},
      {"less than half of it", 8, 40, 3, false},
      {"a peer window of one", 1, 5, 1, true},
      {"peer window shut", 0, 5, 0, false},
  };
  for (const Case& c : cases) {
    Tuned t;
    t.k.Input(Segment(kCmdWins, 0, 0, 0, c.peer_wnd), true, 0);
    t.k.Send(Bytes(c.segments * 1290, 0));
    t.k.Flush(0, false);
    if (c.una > 0) t.k.Input(Segment(kCmdAck, c.una - 1, 0, c.una, c.peer_wnd), true, 5);
    EXPECT_EQ(t.k.SendBatchFits(16), c.want) << c.name;
  }
}

TEST(KcpEngineTest, AsksForTheWindowWhileThePeerHasNone) {
  Tuned t;
  t.k.Input(Segment(kCmdWins, 0, 0, 0, 0), true, 0);  // peer window 0
  t.k.Send(Bytes(10, 0));
  std::vector<std::uint32_t> asks;
  for (std::uint32_t now = 1000; now <= 4000; now += 10) {
    t.cap.packets.clear();
    t.k.Flush(now, false);
    for (const auto& s : ParseAll(t.cap.packets)) {
      EXPECT_NE(s.cmd, kCmdPush);
      if (s.cmd == kCmdWask) asks.push_back(now);
    }
  }
  EXPECT_EQ(asks, (std::vector<std::uint32_t>{1500, 2250, 3380}));
  // A window ask from the peer is answered with a window tell.
  t.cap.packets.clear();
  t.k.Input(Segment(kCmdWask, 0, 0, 0, 0), true, 5000);
  t.k.Flush(5000, true);
  auto segs = ParseAll(t.cap.packets);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, kCmdWins);
  EXPECT_EQ(segs[0].wnd, 512);
}

TEST(KcpEngineTest, TellsTheWindowWhenAFullQueueDrains) {
  Tuned t;
  t.k.SetWindowSize(256, 4);
  for (std::uint32_t sn = 0; sn < 4; ++sn) t.k.Input(Segment(kCmdPush, sn, 0, 0, 512, 3), true, 0);
  t.k.Flush(0, true);
  auto segs = ParseAll(t.cap.packets);
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.back().wnd, 0);
  t.cap.packets.clear();
  std::uint8_t buf[3];
  EXPECT_EQ(t.k.Recv(buf), 3u);
  t.k.Flush(1, false);
  segs = ParseAll(t.cap.packets);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, kCmdWins);
  EXPECT_EQ(segs[0].wnd, 1);
}

TEST(KcpEngineTest, ReadsTheStreamInOrderAcrossSegments) {
  Tuned t;
  t.k.Input(Cat({Segment(kCmdPush, 1, 0, 0, 512, 3), Segment(kCmdPush, 2, 0, 0, 512, 0)}), true, 0);
  EXPECT_EQ(t.k.Readable(), 0u);
  Bytes first = Segment(kCmdPush, 0, 0, 0, 512, 4);
  for (int i = 0; i < 4; ++i) first[kOverhead + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  t.k.Input(first, true, 0);
  EXPECT_EQ(t.k.RcvNxt(), 3u);
  EXPECT_EQ(t.k.Readable(), 7u);
  std::uint8_t buf[5];
  ASSERT_EQ(t.k.Recv(buf), 5u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[3], 3);
  EXPECT_EQ(buf[4], 0x5A);
  ASSERT_EQ(t.k.Recv(buf), 2u);
  EXPECT_EQ(t.k.Recv(buf), 0u);
  EXPECT_EQ(t.k.RcvQueueSegments(), 0u);
}

}  // namespace
}  // namespace tarvosel::kcp

namespace tarvosel::kcp {
namespace {

// Acks for full in-order segments of a bulk stream may wait for a few more;
// everything the peer is waiting on is urgent.
TEST(KcpEngineTest, AckUrgencyOfWhatArrives) {
  const std::size_t full = 1314 - kOverhead;
  struct Case {
    const char* name;
    Bytes pkt;
    bool direct;
    bool urgent;
  };
  // rcv_nxt is 1 after one full segment.
  for (const Case& c : {Case{"full, in order", Segment(kCmdPush, 1, 10, 0, 512, full), true, false},
                        Case{"short", Segment(kCmdPush, 1, 10, 0, 512, 100), true, true},
                        Case{"out of order", Segment(kCmdPush, 2, 10, 0, 512, full), true, true},
                        Case{"already received", Segment(kCmdPush, 0, 10, 0, 512, full), true, true},
                        Case{"rebuilt by error correction", Segment(kCmdPush, 1, 10, 0, 512, full), false, true},
                        Case{"window probe", Segment(kCmdWask, 0, 10, 0), true, true},
                        Case{"ack only", Segment(kCmdAck, 0, 10, 0), true, false}}) {
    Tuned t;
    ASSERT_FALSE(t.k.Input(Segment(kCmdPush, 0, 5, 0, 512, full), true, 5).ack_urgent);
    ASSERT_EQ(t.k.RcvNxt(), 1u);
    EXPECT_EQ(t.k.Input(c.pkt, c.direct, 10).ack_urgent, c.urgent) << c.name;
  }
}

TEST(KcpEngineTest, IdleOnlyWhenNoTimerWouldFire) {
  Tuned t;
  EXPECT_TRUE(t.k.Idle());
  t.k.Send(Bytes(10, 0));
  EXPECT_FALSE(t.k.Idle());  // queued
  t.k.Flush(0, false);
  EXPECT_FALSE(t.k.Idle());  // in flight: its retransmission timer runs
  t.k.Input(Segment(kCmdAck, 0, 0, 1), true, 1);
  EXPECT_TRUE(t.k.Idle());
  t.k.Input(Segment(kCmdPush, 0, 0, 1, 512, 4), true, 2);
  EXPECT_FALSE(t.k.Idle());  // an ack is owed
  t.k.Flush(2, true);
  EXPECT_TRUE(t.k.Idle());
  t.k.Input(Segment(kCmdWins, 0, 0, 1, 0), true, 3);
  EXPECT_FALSE(t.k.Idle());  // the peer's window is shut: asks are due
}

}  // namespace
}  // namespace tarvosel::kcp
