#include "renderer/painter_cairo.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>

#include "renderer/cairo_test_util.h"
#include "renderer/label_coverage_test_util.h"
#include "renderer/offscreen.h"
#include "renderer/scene_test_util.h"

namespace tarvosel::overlay {
namespace {
namespace fs = std::filesystem;
using testing::Pixel;
using testing::PngImage;

bool IsBar(const Pixel& p) { return p.a > 230 && p.g > 180 && p.r < 60; }

TEST(CairoPainter, TargetHealthSceneAt96And144Dpi) {
  const decoded::Scene scene = testing::TargetHealthScene();
  fs::path dir = fs::temp_directory_path() / "renderer-cairo-test";
  fs::create_directories(dir);
  for (std::uint32_t dpi : {96u, 144u}) {
    SCOPED_TRACE(dpi);
    CairoPainter painter(2560, 200, dpi);
    testing::FixedPointer pointer(std::nullopt);
    DrawScene(scene, SurfaceInfo{2560, dpi, true}, painter, pointer, 0);
    fs::path png = dir / ("health-" + std::to_string(dpi) + ".png");
    ASSERT_TRUE(painter.WritePng(png.string()));
    PngImage img(png.string());
    ASSERT_TRUE(img.ok());
    const int strip_px = 30 * static_cast<int>(dpi) / 96;
    // Row 1 lies above the text: the bar ends exactly at three quarters of
    // the monitor whatever the scaling, and the strip spans all of it.
    EXPECT_EQ(img.RunFromLeft(1, IsBar), 1920);
    Pixel bar = img.At(100, 1);
    EXPECT_NEAR(bar.g, 188, 2);  // green over the dark strip
    EXPECT_NEAR(bar.a, 240, 2);
    Pixel strip = img.At(2500, 1);
    EXPECT_EQ(strip.a, 144);
    EXPECT_EQ(strip.r + strip.g + strip.b, 0);
    EXPECT_EQ(img.At(2559, strip_px - 1).a, 144);
    EXPECT_EQ(img.At(10, strip_px).a, 0);  // nothing below the strip
    // The label is drawn in the middle, and at 96 dpi it is the reference
    // the Direct2D picture is compared with.
    int white = 0;
    for (int x = testing::kLabelLeft; x < testing::kLabelRight; ++x) {
      for (int y = 0; y < strip_px; ++y) {
        Pixel p = img.At(x, y);
        if (testing::NearWhite(p.r, p.g, p.b)) ++white;
      }
    }
    if (dpi == 96) {
      EXPECT_NEAR(white, testing::kLabelWhitePixels96, testing::kLabelWhitePixels96 * 0.05);
    } else {
      EXPECT_GT(white, testing::kLabelWhitePixels96);  // larger on the scaled monitor
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvosel::overlay

namespace tarvosel::overlay {
namespace {

TEST(OffscreenPng, PremultipliedBgraReadsBackStraight) {
  // 3 x 2: opaque red, half-transparent green (premultiplied), clear; and a
  // second row of opaque white.
  const std::uint8_t px[] = {0,   0,   255, 255, 0,   64,  0,   128, 0,   0,   0,   0,   0, 0,
                             255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0};
  fs::path png = fs::temp_directory_path() / "renderer-offscreen-png-test.png";
  ASSERT_TRUE(WritePremultipliedBgraPng(png.string(), px, 3, 2, 14));
  PngImage img(png.string());
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img.width(), 3);
  ASSERT_EQ(img.height(), 2);
  Pixel red = img.At(0, 0), green = img.At(1, 0), clear = img.At(2, 0), white = img.At(2, 1);
  EXPECT_EQ((std::array{red.r, red.g, red.b, red.a}), (std::array{255, 0, 0, 255}));
  EXPECT_NEAR(green.g, 128, 1);
  EXPECT_EQ(green.a, 128);
  EXPECT_EQ(clear.a, 0);
  EXPECT_EQ((std::array{white.r, white.g, white.b, white.a}), (std::array{255, 255, 255, 255}));
  fs::remove(png);
}

}  // namespace
}  // namespace tarvosel::overlay
