/*
 * Checks the coder against fixed parity bytes, the identity top of the matrix, recovery from every
 * loss of three shards out of thirteen, and the limits on shard counts.
 */
#include "internal/kcp/reedsolomon.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tarvosel::kcp {
namespace {

TEST(KcpReedSolomonTest, KnownParityOfTenOneByteShards) {
  auto rs = ReedSolomon::New(10, 3);
  ASSERT_TRUE(rs);
  std::vector<std::uint8_t> data(10);
  std::vector<const std::uint8_t*> dp;
  for (int i = 0; i < 10; ++i) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
  for (auto& d : data) dp.push_back(&d);
  std::uint8_t p[3] = {};
  std::uint8_t* pp[3] = {&p[0], &p[1], &p[2]};
  rs->Encode(dp.data(), pp, 1);
  // Fixed expected bytes for data 1..10. Any change to the polynomial, the generator or the matrix
  // construction changes them.
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(p[1], 0xF2);
  EXPECT_EQ(p[2], 0x12);
  // The first rows are the identity: data goes out unchanged.
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 10; ++c) EXPECT_EQ(rs->Coef(r, c), r == c ? 1 : 0);
  }
}

TEST(KcpReedSolomonTest, AnyTenOfThirteenRebuildTheData) {
  auto rs = ReedSolomon::New(10, 3);
  ASSERT_TRUE(rs);
  constexpr std::size_t n = 100;
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> shards(13, std::vector<std::uint8_t>(n));
  for (int i = 0; i < 10; ++i) {
    for (auto& b : shards[static_cast<std::size_t>(i)]) b = static_cast<std::uint8_t>(rng());
  }
  std::vector<const std::uint8_t*> dp;
  std::vector<std::uint8_t*> pp;
  for (int i = 0; i < 10; ++i) dp.push_back(shards[static_cast<std::size_t>(i)].data());
  for (int i = 10; i < 13; ++i) pp.push_back(shards[static_cast<std::size_t>(i)].data());
  rs->Encode(dp.data(), pp.data(), n);
  // Every way of losing three shards, data or parity.
  for (int a = 0; a < 13; ++a) {
    for (int b = a + 1; b < 13; ++b) {
      for (int c = b + 1; c < 13; ++c) {
        auto work = shards;
        bool present[13];
        std::vector<std::uint8_t*> ptrs;
        for (int i = 0; i < 13; ++i) {
          present[i] = i != a && i != b && i != c;
          // Lost shards are filled with 0xAA, so one that is left untouched or rebuilt wrongly
          // fails the comparison.
          if (!present[i]) std::fill(work[static_cast<std::size_t>(i)].begin(), work[static_cast<std::size_t>(i)].end(), 0xAA);
          ptrs.push_back(work[static_cast<std::size_t>(i)].data());
        }
        ASSERT_TRUE(rs->ReconstructData(ptrs.data(), present, n));
        for (int i = 0; i < 10; ++i) ASSERT_EQ(work[static_cast<std::size_t>(i)], shards[static_cast<std::size_t>(i)]) << a << b << c;
      }
    }
  }
  // Only the first nine entries are true, one short of the ten needed, so reconstruction must
  // fail.
  bool few[13] = {true, true, true, true, true, true, true, true, true};
  std::vector<std::uint8_t*> ptrs;
  for (auto& s : shards) ptrs.push_back(s.data());
  EXPECT_FALSE(rs->ReconstructData(ptrs.data(), few, n));
}

TEST(KcpReedSolomonTest, RejectsImpossibleShardCounts) {
  EXPECT_FALSE(ReedSolomon::New(0, 3));
  EXPECT_FALSE(ReedSolomon::New(10, 0));
  // 256 shards is the most allowed, and 200 + 57 is one too many.
  EXPECT_FALSE(ReedSolomon::New(200, 57));
  EXPECT_TRUE(ReedSolomon::New(200, 56));
}

}  // namespace
}  // namespace tarvosel::kcp
