#include "cmd/tarvosel/icon.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/bytes.h"

namespace tarvosel::app {
namespace {

// The tray takes the ICO as it is: a directory of three PNG-compressed
// 32-bit images, 16, 32 and 48 px, each lying inside the file.
TEST(IconICO, HoldsThreePngImagesOfTheTraySizes) {
  auto ico = iconICO();
  ASSERT_GE(ico.size(), 6u + 3 * 16);
  EXPECT_EQ(base::LoadLE16(&ico[0]), 0);
  EXPECT_EQ(base::LoadLE16(&ico[2]), 1);  // icon, not cursor
  ASSERT_EQ(base::LoadLE16(&ico[4]), 3);
  std::set<int> sizes;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint8_t* e = &ico[6 + 16 * i];
    EXPECT_EQ(e[0], e[1]) << "square";
    sizes.insert(e[0]);
    EXPECT_EQ(base::LoadLE16(e + 6), 32) << "bits per pixel";
    const std::uint32_t len = base::LoadLE32(e + 8), off = base::LoadLE32(e + 12);
    ASSERT_LE(std::uint64_t{off} + len, ico.size());
    static constexpr std::uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_TRUE(std::equal(png, png + 8, &ico[off])) << "image " << i << " is PNG";
    // The PNG's own width (IHDR, big-endian at 16) matches the directory.
    EXPECT_EQ(base::LoadBE32(&ico[off + 16]), e[0]);
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 32, 48}));
}

}  // namespace
}  // namespace tarvosel::app
