/*
 * Checks the layout of the target-health scene, the colour band chosen at each boundary, the label
 * text, the empty scene for hidden or meaningless input, and the two number formatters. Each scene
 * built here must also pass Encode.
 */
#include "internal/overlay/target_health_scene.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvosel::overlay {
namespace {

// These helpers rely on the fixed order: strip, bar, shadow text, label text. std::get throws if
// an entry holds another type.
const Text& textAt(const Scene& s, std::size_t i) { return std::get<Text>(*s.Commands[i]); }
const FillRect& barOf(const Scene& s) { return std::get<FillRect>(*s.Commands[1]); }

TEST(TargetHealthScene, LayoutOfAVisibleTarget) {
  const Scene s = TargetHealthScene(true, 1500, 2000);
  EXPECT_EQ(s.Target, TargetPrimary);
  ASSERT_EQ(s.Commands.size(), 4u);
  const auto& strip = std::get<FillRect>(*s.Commands[0]);
  EXPECT_EQ(strip.Rect, (Rect{0, 0, 1, 30}));
  EXPECT_EQ(strip.Color, (Color{0, 0, 0, 144}));
  // The bar's right edge is the ratio, 1500 / 2000 = 0.75, as a share of the width.
  EXPECT_EQ(barOf(s).Rect, (Rect{0, 0, 0.75f, 30}));
  const Text& shadow = textAt(s, 2);
  const Text& label = textAt(s, 3);
  // The shadow sits one unit lower than the label (Top 1 to Bottom 30 against 0 to 29) and comes
  // first in the list.
  EXPECT_EQ(shadow.Rect, (Rect{0, 1, 1, 30}));
  EXPECT_EQ(shadow.Color, (Color{0, 0, 0, 255}));
  EXPECT_EQ(label.Rect, (Rect{0, 0, 1, 29}));
  EXPECT_EQ(label.Color, (Color{255, 255, 255, 255}));
  for (const Text* t : {&shadow, &label}) {
    EXPECT_EQ(t->Size, 16);
    EXPECT_EQ(t->Weight, 700);
    EXPECT_EQ(t->Align, AlignCenter);
    EXPECT_EQ(t->Value, "TARGET HP: 1,500/2,000 (75.00%)");
  }
  for (const auto& c : s.Commands) {
    EXPECT_EQ(std::visit([](const auto& v) { return v.flags(); }, *c), FlagNormalizedX);
  }
  EXPECT_TRUE(Encode(s, 1));
}

TEST(TargetHealthScene, BandsLabelsAndBars) {
  struct Case {
    double current, maximum;
    Color color;
    float right;
    const char* label;
  };
  // Each band's lower edge is inclusive: 0.75, 0.5 and 0.25. Just below an edge, 1499.8 / 2000 =
  // 0.7499, gives the next colour down. Above maximum, the bar and the shown current are clamped
  // to 2,000 but the percentage is not (125.00%). With -10, the label shows 0 while the percentage
  // shows -0.50.
  const Case cases[] = {
      {1500, 2000, healthGreen, 0.75f, "TARGET HP: 1,500/2,000 (75.00%)"},
      {1499.8, 2000, healthYellow, 0.7499f, "TARGET HP: 1,499/2,000 (74.99%)"},
      {1000, 2000, healthYellow, 0.5f, "TARGET HP: 1,000/2,000 (50.00%)"},
      {999.8, 2000, healthOrange, 0.4999f, "TARGET HP: 999/2,000 (49.99%)"},
      {500, 2000, healthOrange, 0.25f, "TARGET HP: 500/2,000 (25.00%)"},
      {499.8, 2000, healthRed, 0.2499f, "TARGET HP: 499/2,000 (24.99%)"},
      {2500, 2000, healthGreen, 1.0f, "TARGET HP: 2,000/2,000 (125.00%)"},
      {-10, 2000, healthRed, 0.0f, "TARGET HP: 0/2,000 (-0.50%)"},
      {1234567.89, 2000000, healthYellow, 0.61728394f, "TARGET HP: 1,234,567/2,000,000 (61.73%)"},
      {1500, 2000.7, healthYellow, static_cast<float>(1500 / 2000.7),
       "TARGET HP: 1,500/2,000 (74.97%)"},
      // Never "-0": a current of -0, or one so slightly negative that the
      // percentage rounds to zero.
      {-0.0, 2000, healthRed, 0.0f, "TARGET HP: 0/2,000 (0.00%)"},
      {-1e-9, 2000, healthRed, 0.0f, "TARGET HP: 0/2,000 (0.00%)"},
  };
  for (const auto& c : cases) {
    const Scene s = TargetHealthScene(true, c.current, c.maximum);
    ASSERT_EQ(s.Commands.size(), 4u) << c.label;
    EXPECT_EQ(barOf(s).Color, c.color) << c.label;
    EXPECT_FLOAT_EQ(barOf(s).Rect.Right, c.right) << c.label;
    EXPECT_EQ(textAt(s, 3).Value, c.label);
    EXPECT_TRUE(Encode(s, 1)) << c.label;
  }
}

TEST(TargetHealthScene, OverflowingRatioStaysFinite) {
  // 1e300 / 1e-300 overflows to infinity. The percentage is clamped to the largest double, so
  // digits end in ".00" instead of "inf". The ratio is clamped to 1, giving a full green bar.
  const Scene s = TargetHealthScene(true, 1e300, 1e-300);
  ASSERT_EQ(s.Commands.size(), 4u);
  const std::string& label = textAt(s, 3).Value;
  EXPECT_EQ(label.find("inf"), std::string::npos) << label;
  EXPECT_EQ(label.substr(label.size() - 5), ".00%)");
  EXPECT_EQ(barOf(s).Color, healthGreen);
  EXPECT_EQ(barOf(s).Rect.Right, 1.0f);
  EXPECT_TRUE(Encode(s, 1));
}

TEST(TargetHealthScene, EmptyWhenHiddenOrNonsense) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Hidden, a maximum of 0 or below, or any non-finite number: each gives an empty scene, still
  // aimed at the primary monitor.
  const std::pair<bool, std::pair<double, double>> cases[] = {
      {false, {1500, 2000}}, {true, {1500, 0}},   {true, {1500, -5}},
      {true, {nan, 2000}},   {true, {1500, inf}}, {true, {inf, 2000}},
  };
  for (const auto& [visible, hp] : cases) {
    const Scene s = TargetHealthScene(visible, hp.first, hp.second);
    EXPECT_EQ(s.Target, TargetPrimary);
    EXPECT_TRUE(s.Commands.empty()) << visible << " " << hp.first << "/" << hp.second;
  }
}

TEST(NumberFormat, GroupedWhole) {
  // Truncation goes towards zero: 12.99 gives 12 and -1234.5 gives -1,234. -0.5 truncates to -0,
  // which formatFixed writes without a sign.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},          {999, "999"},       {1000, "1,000"},         {1234567.9, "1,234,567"},
      {12.99, "12"},     {-1234.5, "-1,234"}, {-0.5, "0"},            {100000, "100,000"},
      {1e21, "1,000,000,000,000,000,000,000"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(groupedWhole(v), want) << v;
}

TEST(NumberFormat, FixedRoundsHalfToEvenOnTheExactValue) {
  struct Case {
    int decimals;
    double v;
    const char* want;
  };
  // Rounding works on the exact binary value. 0.125 is an exact tie and goes to the even 0.12,
  // 0.375 goes to 0.38, and 1.005 lies just below the tie and gives 1.00.
  const Case cases[] = {
      {2, 75, "75.00"},       {2, 61.7283945, "61.73"}, {2, 0.125, "0.12"},
      {2, 0.375, "0.38"},     {0, 2.5, "2"},            {0, 3.5, "4"},
      {0, -2.5, "-2"},        {2, 1.005, "1.00"},       // 1.005 is 1.00499999... in binary
      {2, 0.135, "0.14"},     // 0.135000000000000008...: above the tie
      {2, -0.004, "0.00"},    {2, -0.0, "0.00"},        {2, 1e22, "10000000000000000000000.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFixed(c.decimals, c.v), c.want) << c.v;
}

}  // namespace
}  // namespace tarvosel::overlay
