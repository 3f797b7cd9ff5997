#include "internal/base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tarvosel::base {
namespace {

// Sizes around the points where a source might hand back a short read.
TEST(RandomBytes, FillsEveryByte) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{257},
                           std::size_t{1} << 20}) {
    std::vector<std::uint8_t> a(size, 0), b(size, 0);
    ASSERT_TRUE(RandomBytes(a)) << size;
    ASSERT_TRUE(RandomBytes(b)) << size;
    if (size >= 32) {
      EXPECT_NE(a, b) << size;
      // The tail too: a 32-byte all-zero run at the end would mean a short fill.
      EXPECT_FALSE(std::all_of(a.end() - 32, a.end(), [](auto v) { return v == 0; })) << size;
    }
  }
}

}  // namespace
}  // namespace tarvosel::base
