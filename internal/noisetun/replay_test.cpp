#include "internal/noisetun/replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

namespace tarvosel::noisetun {
namespace {

TEST(ReplayWindow, FirstCounterThenEverythingBelowOnce) {
  replayWindow w;
  EXPECT_TRUE(w.CheckAndMark(1000));
  EXPECT_FALSE(w.CheckAndMark(1000));
  for (std::uint64_t n = 0; n < 1000; ++n) EXPECT_TRUE(w.CheckAndMark(n)) << n;
  for (std::uint64_t n = 0; n <= 1000; ++n) EXPECT_FALSE(w.CheckAndMark(n)) << n;
  EXPECT_TRUE(w.CheckAndMark(1001));
  EXPECT_FALSE(w.CheckAndMark(1001));
  // 1001 moved the window up by one: 0 was already refused, now it is out.
  EXPECT_FALSE(w.CheckAndMark(0));
}

TEST(ReplayWindow, EdgesOfTheWindow) {
  replayWindow w;
  ASSERT_TRUE(w.CheckAndMark(5000));
  EXPECT_FALSE(w.CheckAndMark(5000 - 1024));
  EXPECT_TRUE(w.CheckAndMark(5000 - 1023));
  EXPECT_FALSE(w.CheckAndMark(5000 - 1023));
}

// Every shift size, checked against a plain set of accepted counters: after
// marking a spread of counters and jumping by s, exactly those still within
// 1023 of the new max are refused and the unmarked ones are accepted.
TEST(ReplayWindow, ShiftsMatchASetModel) {
  for (std::uint64_t s : {1, 2, 63, 64, 65, 127, 128, 129, 500, 1000, 1022, 1023, 1024, 1025, 5000}) {
    replayWindow w;
    std::set<std::uint64_t> marked;
    const std::uint64_t base = 10000;
    ASSERT_TRUE(w.CheckAndMark(base));
    marked.insert(base);
    for (std::uint64_t d = 1; d < 1024; d += 7) {
      ASSERT_TRUE(w.CheckAndMark(base - d));
      marked.insert(base - d);
    }
    const std::uint64_t top = base + s;
    ASSERT_TRUE(w.CheckAndMark(top)) << s;
    marked.insert(top);
    for (std::uint64_t n = top - 2047; n <= top; ++n) {
      const bool inWindow = top - n < 1024;
      const bool want = inWindow && !marked.count(n);
      EXPECT_EQ(w.CheckAndMark(n), want) << "shift " << s << " counter " << n;
    }
  }
}

TEST(ReplayWindow, JumpClearsEverything) {
  replayWindow w;
  ASSERT_TRUE(w.CheckAndMark(100));
  ASSERT_TRUE(w.CheckAndMark(99));
  ASSERT_TRUE(w.CheckAndMark(100 + 1024));
  EXPECT_FALSE(w.CheckAndMark(100));  // now 1024 below max
  EXPECT_TRUE(w.CheckAndMark(101));
}

TEST(ReplayWindow, ExtremeCounters) {
  replayWindow w;
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max() - 1;
  ASSERT_TRUE(w.CheckAndMark(0));
  ASSERT_TRUE(w.CheckAndMark(top));
  EXPECT_FALSE(w.CheckAndMark(0));
  EXPECT_TRUE(w.CheckAndMark(top - 1023));
  EXPECT_FALSE(w.CheckAndMark(top - 1024));
}

}  // namespace
}  // namespace tarvosel::noisetun
