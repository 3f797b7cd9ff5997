#include "internal/overlay/target_health_scene.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace tarvosel::overlay {
namespace {

Color healthColor(double ratio) {
  if (ratio >= 0.75) return healthGreen;
  if (ratio >= 0.5) return healthYellow;
  if (ratio >= 0.25) return healthOrange;
  return healthRed;
}

}  // namespace

std::string formatFixed(int decimals, double value) {
  // Enough for the largest double written out in full plus the decimals.
  std::vector<char> buf(400 + static_cast<std::size_t>(std::max(decimals, 0)));
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::fixed, std::max(decimals, 0));
  if (ec != std::errc{}) return "?";
  std::string text(buf.data(), end);
  // A negative value that rounds to zero (or -0 itself) reads as zero: a
  // health label showing "-0" or "-0.00" only confuses.
  if (!text.empty() && text[0] == '-' &&
      text.find_first_not_of("0.", 1) == std::string::npos) {
    text.erase(0, 1);
  }
  return text;
}

std::string groupedWhole(double value) {
  std::string digits = formatFixed(0, std::trunc(value));
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  std::string out = sign;
  std::size_t first = digits.size() % 3;
  if (first == 0) first = 3;
  out.append(digits, 0, first);
  for (std::size_t i = first; i < digits.size(); i += 3) {
    out.push_back(',');
    out.append(digits, i, 3);
  }
  return out;
}

Scene TargetHealthScene(bool visible, double current, double maximum) {
  if (!visible || !std::isfinite(current) || !std::isfinite(maximum) || maximum <= 0) {
    return Scene{TargetPrimary, {}};
  }
  const double raw_ratio = current / maximum;
  const double ratio = std::clamp(raw_ratio, 0.0, 1.0);
  const double displayed = std::clamp(current, 0.0, maximum);
  // A maximum so small that the ratio overflows would print "inf%"; the
  // largest finite percentage is as far as the label goes.
  constexpr double kLargest = std::numeric_limits<double>::max();
  const double percent = std::clamp(raw_ratio * 100, -kLargest, kLargest);
  const std::string label = "TARGET HP: " + groupedWhole(displayed) + "/" + groupedWhole(maximum) +
                            " (" + formatFixed(2, percent) + "%)";
  return Scene{
      TargetPrimary,
      {
          FillRect{{0, 0, 1, 30}, {0, 0, 0, 144}, FlagNormalizedX},
          FillRect{{0, 0, static_cast<float>(ratio), 30}, healthColor(raw_ratio), FlagNormalizedX},
          Text{{0, 1, 1, 30}, 16, 700, AlignCenter, {0, 0, 0, 255}, label, FlagNormalizedX},
          Text{{0, 0, 1, 29}, 16, 700, AlignCenter, {255, 255, 255, 255}, label, FlagNormalizedX},
      }};
}

}  // namespace tarvosel::overlay
