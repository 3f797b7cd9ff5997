/*
 * Tests for the error-correction encoder and decoder run against each other. Produce drives an
 * encoder and keeps every emitted packet plus each data packet's KCP bytes. Collect keeps what a
 * decoder hands its sink, split into direct and rebuilt packets. The cases cover numbering, parity
 * timing and length, seqid wrap, rebuilding any one lost data packet from any parity, duplicates,
 * flag routing, dropping stale groups, and adopting a different peer layout.
 */
#include "internal/kcp/fec.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/base/bytes.h"

namespace tarvosel::kcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Sent {
  std::vector<Bytes> packets;  // whole error-correction packets, in order
  std::vector<Bytes> kcp;      // the KCP bytes of each data packet
};

// Codes `count` data packets, the i-th holding lens[i % lens.size()] KCP
// bytes, gap_ms apart, and collects everything the encoder produces.
Sent Produce(FecEncoder& enc, int count, const std::vector<std::size_t>& lens, std::uint32_t gap_ms = 1,
             std::uint32_t start_ms = 1000) {
  Sent s;
  std::uint32_t now = start_ms;
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> buf(kMaxPacket);
    const std::size_t n = lens[static_cast<std::size_t>(i) % lens.size()];
    // Bytes depend on packet index and offset, so a packet rebuilt from the wrong shard compares
    // unequal.
    for (std::size_t k = 0; k < n; ++k) buf[8 + k] = static_cast<std::uint8_t>(i * 31 + k);
    const std::size_t total = enc.EncodeData(buf.data(), n, now);
    s.packets.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(total));
    s.kcp.emplace_back(buf.begin() + 8, buf.begin() + static_cast<std::ptrdiff_t>(total));
    // Parity is copied right after the data packet that completed the group, since Parity spans
    // last only until the next EncodeData.
    for (int k = 0; k < enc.ParityCount(); ++k) {
      auto p = enc.Parity(k);
      s.packets.emplace_back(p.begin(), p.end());
    }
    now += gap_ms;
  }
  return s;
}

struct Collect : FecSink {
  std::vector<Bytes> direct, recovered;
  void OnKcpPacket(std::span<const std::uint8_t> kcp, bool is_direct) override {
    (is_direct ? direct : recovered).emplace_back(kcp.begin(), kcp.end());
  }
};

// Read the seqid and flag from wire offsets 0 and 4.
std::uint32_t SeqID(const Bytes& p) { return base::LoadLE32(p.data()); }
std::uint16_t Flag(const Bytes& p) { return base::LoadLE16(p.data() + 4); }

// Eleven data packets at 10+3 give ten data, three parity and one data packet of the next group,
// 14 in all. Parity length equals the longest data packet (700 + 8). The eleventh data packet gets
// seqid 13 because parity took 10..12.
TEST(KcpFecEncoderTest, NumbersGroupsAndSendsParityAfterTheTenthPacket) {
  auto enc = FecEncoder::New(10, 3);
  ASSERT_TRUE(enc);
  Sent s = Produce(**enc, 11, {100, 700, 40});
  ASSERT_EQ(s.packets.size(), 14u);
  std::size_t longest = 0;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(SeqID(s.packets[static_cast<std::size_t>(i)]), static_cast<std::uint32_t>(i));
    EXPECT_EQ(Flag(s.packets[static_cast<std::size_t>(i)]), kFecTypeData);
    EXPECT_EQ(base::LoadLE16(s.packets[static_cast<std::size_t>(i)].data() + 6), s.kcp[static_cast<std::size_t>(i)].size() + 2);
    longest = std::max(longest, s.packets[static_cast<std::size_t>(i)].size());
  }
  for (int i = 10; i < 13; ++i) {
    EXPECT_EQ(SeqID(s.packets[static_cast<std::size_t>(i)]), static_cast<std::uint32_t>(i));
    EXPECT_EQ(Flag(s.packets[static_cast<std::size_t>(i)]), kFecTypeParity);
    EXPECT_EQ(s.packets[static_cast<std::size_t>(i)].size(), longest);
  }
  EXPECT_EQ(SeqID(s.packets[13]), 13u);
}

TEST(KcpFecEncoderTest, SlowGroupSkipsParityButKeepsNumbering) {
  struct Case {
    std::uint32_t gap_ms;
    bool parity;
  };
  // Nine packets go out 1 ms apart, ending at 1008, and the tenth comes gap_ms later. Only the 499
  // ms gap sends parity, yet the next seqid is 13 either way because parity seqids stay reserved.
  for (const Case c : {Case{499, true}, Case{500, false}, Case{5000, false}}) {
    auto enc = FecEncoder::New(10, 3);
    ASSERT_TRUE(enc);
    Sent s = Produce(**enc, 9, {200});
    std::vector<std::uint8_t> buf(kMaxPacket);
    (*enc)->EncodeData(buf.data(), 200, 1000 + 8 + c.gap_ms);
    EXPECT_EQ((*enc)->ParityCount(), c.parity ? 3 : 0) << c.gap_ms;
    EXPECT_EQ((*enc)->NextSeqID(), 13u) << c.gap_ms;
  }
}

TEST(KcpFecEncoderTest, SeqIDWrapsAtTheLargestMultipleOfTheGroupSize) {
  // 4294967295 divided by 13, rounded down, times 13.
  EXPECT_EQ(FecSeqLimit(13), 4294967287u);
  EXPECT_EQ(FecSeqLimit(13) % 13, 0u);
}

TEST(KcpFecDecoderTest, RebuildsAnyOneLostDataPacket) {
  // Every lost data position is paired with every single parity packet. Nine data shards plus one
  // parity make ten distinct shards, enough to rebuild exactly the lost packet, while direct stays
  // at nine. The 1314-byte length makes the longest packet 1322 bytes.
  for (int lost = 0; lost < 10; ++lost) {
    for (int parity_used = 0; parity_used < 3; ++parity_used) {
      auto enc = FecEncoder::New(10, 3);
      auto dec = FecDecoder::New(10, 3);
      ASSERT_TRUE(enc && dec);
      Sent s = Produce(**enc, 10, {1314, 90, 444, 24});
      Collect got;
      for (int i = 0; i < 10; ++i) {
        if (i != lost) (*dec)->Input(s.packets[static_cast<std::size_t>(i)], got);
      }
      EXPECT_TRUE(got.recovered.empty());
      (*dec)->Input(s.packets[static_cast<std::size_t>(10 + parity_used)], got);
      ASSERT_EQ(got.recovered.size(), 1u) << lost << "/" << parity_used;
      // Cut to the lost packet's size field, not to the padded shard.
      EXPECT_EQ(got.recovered[0], s.kcp[static_cast<std::size_t>(lost)]);
      EXPECT_EQ(got.direct.size(), 9u);
    }
  }
}

TEST(KcpFecDecoderTest, CompleteGroupsRecoverNothingAndDuplicatesCountOnce) {
  auto enc = FecEncoder::New(10, 3);
  auto dec = FecDecoder::New(10, 3);
  Sent s = Produce(**enc, 20, {300});
  Collect got;
  // With nothing lost, each group completes on data alone, so recover returns early and nothing is
  // rebuilt.
  for (const auto& p : s.packets) (*dec)->Input(p, got);
  EXPECT_TRUE(got.recovered.empty());
  EXPECT_EQ(got.direct.size(), 20u);

  // Eight packets, the same one again, then a parity: still only nine
  // distinct shards, so nothing can be rebuilt yet.
  auto dec2 = FecDecoder::New(10, 3);
  Collect got2;
  for (int i = 0; i < 8; ++i) (*dec2)->Input(s.packets[static_cast<std::size_t>(i)], got2);
  (*dec2)->Input(s.packets[7], got2);
  (*dec2)->Input(s.packets[10], got2);
  EXPECT_TRUE(got2.recovered.empty());
  (*dec2)->Input(s.packets[11], got2);
  // Parity 11 brings the distinct count to ten, so data packets 8 and 9 are both rebuilt.
  EXPECT_EQ(got2.recovered.size(), 2u);
}

TEST(KcpFecDecoderTest, RoutesPacketsByFlag) {
  auto dec = FecDecoder::New(10, 3);
  struct Case {
    const char* name;
    Bytes pkt;
    std::size_t direct;
    std::size_t direct_len;
  };
  Bytes bare(30, 0);
  bare[4] = 81;  // a KCP push: bytes 4-5 are no error-correction flag
  Bytes oob(20, 0);
  base::StoreLE16(oob.data() + 4, kFecTypeOob);
  Bytes shortp(11, 0);
  base::StoreLE16(shortp.data() + 4, kFecTypeData);
  Bytes data(40, 0);
  base::StoreLE16(data.data() + 4, kFecTypeData);
  // A bare KCP packet goes to the sink whole (30 bytes). An out-of-band packet is only counted,
  // and an 11-byte data packet is too short. A 40-byte data packet delivers the 32 bytes after its
  // 8-byte header.
  for (const auto& c : {Case{"bare kcp", bare, 1, 30}, Case{"out of band", oob, 0, 0},
                        Case{"short", shortp, 0, 0}, Case{"data", data, 1, 32}}) {
    Collect got;
    (*dec)->Input(c.pkt, got);
    ASSERT_EQ(got.direct.size(), c.direct) << c.name;
    if (c.direct > 0) {
      EXPECT_EQ(got.direct[0].size(), c.direct_len) << c.name;
    }
  }
  EXPECT_EQ((*dec)->counters().oob, 1u);
}

TEST(KcpFecDecoderTest, GivesUpGroupsFarBehindTheNewest) {
  auto enc = FecEncoder::New(10, 3);
  auto dec = FecDecoder::New(10, 3);
  // Sixty data packets at 10+3 fill six groups of 13.
  Sent s = Produce(**enc, 60, {200});  // 6 groups of 13 packets
  Collect got;
  // Group 0 gets 9 packets, then group 4 arrives: group 0 is 4 behind.
  for (int i = 0; i < 9; ++i) (*dec)->Input(s.packets[static_cast<std::size_t>(i)], got);
  (*dec)->Input(s.packets[4 * 13], got);
  (*dec)->Input(s.packets[10], got);
  EXPECT_TRUE(got.recovered.empty());
  // Three behind is still held.
  auto dec2 = FecDecoder::New(10, 3);
  Collect got2;
  for (int i = 0; i < 9; ++i) (*dec2)->Input(s.packets[static_cast<std::size_t>(i)], got2);
  (*dec2)->Input(s.packets[3 * 13], got2);
  (*dec2)->Input(s.packets[10], got2);
  // Group 0 is three behind group 3, still held, so parity 10 completes ten shards and rebuilds
  // the missing data packet 9.
  EXPECT_EQ(got2.recovered.size(), 1u);
}

// A 4+2 peer's packets land at wrong positions under 10+3, which starts detection. By halfway
// through the stream the layout is adopted.
TEST(KcpFecDecoderTest, DetectsThePeersGroupLayout) {
  // The peer codes 4+2 while we start out assuming 10+3.
  auto enc = FecEncoder::New(4, 2);
  auto dec = FecDecoder::New(10, 3);
  Sent s = Produce(**enc, 400, {120, 60});
  Collect got;
  std::size_t i = 0;
  for (; i < s.packets.size() / 2; ++i) (*dec)->Input(s.packets[i], got);
  EXPECT_EQ((*dec)->DataShards(), 4);
  EXPECT_EQ((*dec)->ParityShards(), 2);
  EXPECT_FALSE((*dec)->Detecting());
  // From now on a lost data packet is rebuilt with the detected layout.
  while (base::LoadLE32(s.packets[i].data()) % 6 != 0) (*dec)->Input(s.packets[i++], got);
  const std::size_t lost_kcp = got.direct.size();
  (void)lost_kcp;
  const Bytes lost = Bytes(s.packets[i].begin() + 8, s.packets[i].end());
  for (std::size_t k = i + 1; k < i + 6; ++k) (*dec)->Input(s.packets[k], got);
  ASSERT_EQ(got.recovered.size(), 1u);
  EXPECT_EQ(got.recovered[0], lost);
}

}  // namespace
}  // namespace tarvosel::kcp
