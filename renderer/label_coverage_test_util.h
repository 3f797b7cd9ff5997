// The reference the offscreen Direct2D picture of the target-health label is
// held to: how many near-white pixels Cairo draws for it (TARGET HP:
// 1,500/2,000 (75.00%), 16 DIPs, weight 700, centred in the strip of a
// 2560-pixel monitor at 96 dpi), counted in x 1000..1559 and the strip's 30
// rows. Fonts differ between the two (Cairo's fallback for "Segoe UI" and
// the one Wine substitutes), so text is compared by coverage, within a quarter of
// the reference either way; the bars are compared pixel for pixel.
#pragma once

namespace tarvosel::overlay::testing {

inline constexpr int kLabelWhitePixels96 = 1063;
inline constexpr double kLabelCoverageTolerance = 0.25;
inline constexpr int kLabelLeft = 1000, kLabelRight = 1560;

inline bool NearWhite(int r, int g, int b) { return r > 240 && g > 240 && b > 240; }

}  // namespace tarvosel::overlay::testing
