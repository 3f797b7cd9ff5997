/*
 * Unit tests for the shared frame rules: the magic constant against its byte spelling, the UTF-8
 * check at each boundary of its ranges, and the order in which CheckRect reports rectangle faults.
 * Each case is checked on its own, and a failure prints the input bytes or the rectangle.
 */
#include "internal/overlay/frame_layout.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarvosel::overlay {
namespace {

// Loading the bytes through the frame's own loader ties the constant to the "TVSC" spelling, and
// the decimal comparison pins the value itself.
TEST(FrameLayout, MagicIsTVSCReadLittleEndian) {
  const std::uint8_t tvsc[4] = {'T', 'V', 'S', 'C'};
  EXPECT_EQ(frame::LoadU32(tvsc), ProtocolMagic);
  EXPECT_EQ(ProtocolMagic, 1129535060u);
}

TEST(FrameLayout, WellFormedUTF8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The cases sit on each side of the decoder's limits: lead bytes 0xC1 and 0xC2, 0xF4 and 0xF5,
  // U+D7FF and U+D800, U+10FFFF and above. E0 80 80 passes the lead-byte test but decodes to 0,
  // below the three-byte minimum of 0x800, so it is rejected as overlong.
  const Case cases[] = {
      {"", true},
      {"TARGET HP: 1,500/2,000 (75.00%)", true},
      {"\xC2\x80", true},                // smallest two-byte value
      {"\xE2\x82\xAC", true},            // euro sign
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
      {"\xED\x9F\xBF", true},            // U+D7FF, just below the surrogates
      {"\xE0\x80\x80", false},           // overlong
      {"\xC1\xBF", false},               // overlong two-byte lead
      {"\xED\xA0\x80", false},           // surrogate U+D800
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xF5\x80\x80\x80", false},       // lead byte never valid
      {"\x80", false},                   // lone continuation
      {"\xE2\x82", false},               // cut short at the end
      {"\xE2\x41\xAC", false},           // continuation of the wrong form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame::WellFormedUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(FrameLayout, RectangleRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    CommandFlags flags;
    Rect r;
    frame::RectFault want;
  };
  // A zero-width rectangle passes because only Left > Right counts as inverted, and
  // FlagNormalizedX leaves Y unchecked, so Y of -10 passes. -0.0f passes because -0 >= 0 holds.
  // 1.0000001f rounds to the float just above 1, so it fails.
  const Case cases[] = {
      {FlagNormalizedX, {0, 0, 1, 30}, frame::RectFault::kNone},
      {FlagNormalizedX, {0.5f, -10, 0.5f, -10}, frame::RectFault::kNone},
      {FlagNormalizedX, {-0.0f, 0, 1, 0}, frame::RectFault::kNone},
      {0, {-50, -50, 5000, 5000}, frame::RectFault::kNone},
      {0, {nan, 0, 1, 1}, frame::RectFault::kNotFinite},
      {0, {0, 0, 1, inf}, frame::RectFault::kNotFinite},
      {0, {2, 0, 1, 1}, frame::RectFault::kInverted},
      {0, {0, 2, 1, 1}, frame::RectFault::kInverted},
      {FlagNormalizedX, {0, 0, 1.0000001f, 1}, frame::RectFault::kNormalizedXOutOfRange},
      {FlagNormalizedX, {-0.1f, 0, 1, 1}, frame::RectFault::kNormalizedXOutOfRange},
  };
  for (const auto& c : cases) {
    // Rect has no printer of its own, so the four coordinates are streamed by hand.
    EXPECT_EQ(frame::CheckRect(c.flags, c.r), c.want)
        << c.r.Left << "," << c.r.Top << "," << c.r.Right << "," << c.r.Bottom;
  }
}

}  // namespace
}  // namespace tarvosel::overlay
