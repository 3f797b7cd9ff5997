/*
 * Checks the drawing layer through a Painter that only records its calls. Each call becomes a Call
 * holding its kind, a rectangle and a colour; lines store their endpoints in the rectangle, and
 * cursors store their tip in both corners. The tests cover the target-health scene at two DPIs,
 * which monitor draws which commands, and rainbow colours, including after days of uptime. They
 * also cover pointer hit testing at rectangle edges and the arrow's shape and DIP conversion.
 * FixedPointer supplies either a fixed pointer position or none.
 */
#include "renderer/drawing.h"
#include "renderer/scene_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace tarvosel::overlay {
namespace {

// One recorded painter call; text stays empty for every kind but "text".
struct Call {
  std::string what;
  RectF rect;
  ColorF color;
  std::string text;
};

class RecordingPainter : public Painter {
 public:
  void FillRect(const RectF& r, const ColorF& c) override { calls.push_back({"fill", r, c, ""}); }
  void StrokeRect(const RectF& r, float, const ColorF& c) override {
    calls.push_back({"stroke", r, c, ""});
  }
  void Line(PointF a, PointF b, float, const ColorF& c) override {
    calls.push_back({"line", RectF{a.x, a.y, b.x, b.y}, c, ""});
  }
  void Text(std::string_view utf8, const RectF& r, float, std::uint16_t, std::uint8_t,
            const ColorF& c) override {
    calls.push_back({"text", r, c, std::string(utf8)});
  }
  void CursorArrow(PointF tip, const ColorF& c) override {
    calls.push_back({"cursor", RectF{tip.x, tip.y, tip.x, tip.y}, c, ""});
  }
  std::vector<Call> calls;
};

using testing::Fill;
using testing::FixedPointer;

// The target-health scene with the rainbow cursor.
decoded::Scene TargetHealth() {
  // The cursor is appended after the scene's four commands, so it sits at index 4.
  decoded::Scene s = testing::TargetHealthScene();
  decoded::Command cursor;
  cursor.Opcode = OpRainbowCursor;
  s.Commands.push_back(cursor);
  return s;
}

void ExpectRect(const RectF& got, float l, float t, float r, float b) {
  EXPECT_FLOAT_EQ(got.left, l);
  EXPECT_FLOAT_EQ(got.top, t);
  EXPECT_FLOAT_EQ(got.right, r);
  EXPECT_FLOAT_EQ(got.bottom, b);
}

TEST(Drawing, TargetHealthBoxesAt96And144Dpi) {
  struct Case {
    std::uint32_t dpi;
    float width_dips;
  };
  // At 144 dpi the 2560-pixel monitor is 2560 * 96 / 144 = 1706.67 DIPs wide.
  for (Case c : {Case{96, 2560.0f}, Case{144, 2560.0f * 96.0f / 144.0f}}) {
    SCOPED_TRACE(c.dpi);
    RecordingPainter painter;
    FixedPointer no_pointer(std::nullopt);
    DrawScene(TargetHealth(), SurfaceInfo{2560, c.dpi, true}, painter, no_pointer, 0);
    // Four calls and not five, because the cursor draws nothing without a pointer.
    ASSERT_EQ(painter.calls.size(), 4u);
    ExpectRect(painter.calls[0].rect, 0, 0, c.width_dips, 30);
    // The 0.75 normalised bar ends at 1920 pixels: 1920 DIPs at 96 dpi, 1280 at 144.
    ExpectRect(painter.calls[1].rect, 0, 0, c.width_dips * 0.75f, 30);
    // The two text calls are the dark copy one DIP lower and the white label above it.
    ExpectRect(painter.calls[2].rect, 0, 1, c.width_dips, 30);
    ExpectRect(painter.calls[3].rect, 0, 0, c.width_dips, 29);
    // An alpha byte of 144 becomes 144 / 255.
    EXPECT_FLOAT_EQ(painter.calls[0].color.a, 144.0f / 255.0f);
    EXPECT_FLOAT_EQ(painter.calls[1].color.g, 204.0f / 255.0f);
    EXPECT_EQ(painter.calls[3].text, "TARGET HP: 1,500/2,000 (75.00%)");
  }
  // At 144 dpi the full strip is 1706.67 DIPs: the monitor's 2560 pixels.
  EXPECT_NEAR(NormalizedXToDips(1.0f, SurfaceInfo{2560, 144, true}), 1706.67f, 0.01f);
  EXPECT_FLOAT_EQ(NormalizedXToDips(1.0f, SurfaceInfo{1920, 96, true}), 1920.0f);
}

TEST(Drawing, WhichMonitorDrawsWhat) {
  FixedPointer pointer(PointF{300, 150});
  decoded::Scene scene = TargetHealth();
  // A pixel rectangle stays in DIPs on every monitor, from its own corner.
  scene.Commands.push_back(Fill({10, 20, 30, 40}, {1, 1, 1, 1}, 0));
  RecordingPainter primary, secondary;
  DrawScene(scene, SurfaceInfo{1920, 96, true}, primary, pointer, 0);
  DrawScene(scene, SurfaceInfo{2560, 144, false}, secondary, pointer, 0);
  // The primary draws the four scene commands, the cursor and the added fill: six calls.
  EXPECT_EQ(primary.calls.size(), 6u);
  ASSERT_EQ(secondary.calls.size(), 1u);  // TargetPrimary: only the cursor elsewhere
  EXPECT_EQ(secondary.calls[0].what, "cursor");
  // The pointer's client pixels in DIPs of the 144-dpi monitor.
  EXPECT_FLOAT_EQ(secondary.calls[0].rect.left, 200);
  // 150 * 96 / 144 = 100, as 300 gave 200 for x.
  EXPECT_FLOAT_EQ(secondary.calls[0].rect.top, 100);
  ExpectRect(primary.calls[5].rect, 10, 20, 30, 40);

  // With TargetAll the secondary monitor draws all six calls, the pixel fill at the same DIPs.
  scene.Target = TargetAll;
  RecordingPainter all;
  DrawScene(scene, SurfaceInfo{2560, 144, false}, all, pointer, 0);
  EXPECT_EQ(all.calls.size(), 6u);
  ExpectRect(all.calls[5].rect, 10, 20, 30, 40);

  RecordingPainter nothing;
  FixedPointer off(std::nullopt);
  // Only the cursor remains, and with no pointer even the primary draws nothing.
  scene.Commands = {scene.Commands[4]};
  DrawScene(scene, SurfaceInfo{2560, 144, true}, nothing, off, 0);
  EXPECT_TRUE(nothing.calls.empty());
}

void ExpectColor(ColorF got, float r, float g, float b) {
  EXPECT_NEAR(got.r, r, 1e-3);
  EXPECT_NEAR(got.g, g, 1e-3);
  EXPECT_NEAR(got.b, b, 1e-3);
  EXPECT_EQ(got.a, 1.0f);
}

TEST(Drawing, RainbowColours) {
  // Hue 0 and saturation 0.7 give c = 0.7, x = 0 and m = 0.3, so (1, 0.3, 0.3).
  ExpectColor(RainbowColor(0), 1.0f, 0.3f, 0.3f);
  // At 0.25 s the hue is 180 and the saturation is 0.3 * sin(0.75) + 0.7 = 0.9045, so red is m =
  // 0.0955 while green and blue reach 1.
  ExpectColor(RainbowColor(0.25), 0.0955f, 1.0f, 1.0f);
  // A hue of exactly 60 is the second sector: green full, red from X.
  ExpectColor(HsvToColor(60, 1), 1, 1, 0);
  // Hue 120 gives x = 1 - |2 mod 2 - 1| = 0, so pure green.
  ExpectColor(HsvToColor(120, 1), 0, 1, 0);
  // Hue 300 falls into the last branch with x = 1, so red and blue are full.
  ExpectColor(HsvToColor(300, 1), 1, 0, 1);

  // Three days in, the hue still moves by 720 degrees a second: 11.52
  // degrees between two 16 ms ticks, every time, and a quarter second
  // past a whole second it is 180 again.
  const double three_days = 3 * 86400.0;
  // Three days is a whole number of seconds, so the hue is 0 there and 180 a quarter second later.
  EXPECT_NEAR(CursorHue(three_days + 0.25), 180.0, 1e-6);
  for (int k = 0; k < 20; ++k) {
    double a = CursorHue(three_days + 0.016 * k);
    double b = CursorHue(three_days + 0.016 * (k + 1));
    // 720 degrees a second times 0.016 s is 11.52; adding 360 before fmod absorbs the wrap past
    // 360.
    EXPECT_NEAR(std::fmod(b - a + 360.0, 360.0), 11.52, 1e-4) << k;
  }
  ColorF late = RainbowColor(three_days + 0.25);
  // At hue 180, green and blue are both full whatever the saturation.
  EXPECT_NEAR(late.g, 1.0f, 1e-6);
  EXPECT_NEAR(late.b, 1.0f, 1e-6);
}

TEST(Drawing, PointerHitTestAtTheEdges) {
  PixelRect client{0, 0, 800, 600};
  EXPECT_TRUE(Contains(client, 0, 0));
  EXPECT_TRUE(Contains(client, 799, 599));
  EXPECT_FALSE(Contains(client, 800, 10));
  EXPECT_FALSE(Contains(client, 10, 600));
  EXPECT_FALSE(Contains(client, -1, 10));
  EXPECT_FALSE(Contains(PixelRect{0, 0, 0, 0}, 0, 0));  // minimised game
}

TEST(Drawing, ArrowShape) {
  // The wings sit at x = 15 and x = -15, so the arrow is 30 DIPs wide.
  EXPECT_FLOAT_EQ(kCursorArrow[1].x - kCursorArrow[3].x, 30);
  EXPECT_FLOAT_EQ(kCursorArrow[1].y, 30);
  EXPECT_FLOAT_EQ(kCursorArrow[2].y, 22.5f);
  // 150 and 75 pixels at 144 dpi scale by 96 / 144 to 100 and 50 DIPs.
  PointF tip = PointerToDips(PointF{150, 75}, 144);
  EXPECT_FLOAT_EQ(tip.x, 100);
  EXPECT_FLOAT_EQ(tip.y, 50);
}

}  // namespace
}  // namespace tarvosel::overlay
