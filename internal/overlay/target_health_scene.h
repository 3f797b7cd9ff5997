// The target-health scene: a dark strip across the top of the primary
// monitor, a bar coloured by the share of health left, and a centred label
// with the numbers ("TARGET HP: 1,500/2,000 (75.00%)").
#pragma once

#include <string>

#include "internal/overlay/scene.h"

namespace tarvosel::overlay {

inline constexpr Color healthGreen{46, 204, 113, 221};   // ratio 0.75 or more
inline constexpr Color healthYellow{241, 196, 15, 221};  // 0.5 up to 0.75
inline constexpr Color healthOrange{230, 126, 34, 221};  // 0.25 up to 0.5
inline constexpr Color healthRed{231, 76, 60, 221};      // below 0.25

// The scene for a target with current of maximum HP; an empty scene on the
// primary monitor when visible is clear or the numbers make no sense
// (non-finite, or a maximum of 0 or less).
Scene TargetHealthScene(bool visible, double current, double maximum);

// The whole part of value, cut towards zero, with "," between groups of
// three digits: 1234567.9 gives "1,234,567".
std::string groupedWhole(double value);
// The exact value in plain decimal notation with exactly decimals digits
// after the point, the last one rounded to the nearest with ties to even:
// (2, 0.125) gives "0.12". Never "-0": a value that rounds to zero has no sign.
std::string formatFixed(int decimals, double value);

}  // namespace tarvosel::overlay
