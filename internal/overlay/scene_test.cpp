/*
 * Checks the scene encoder byte by byte and rule by rule. A golden frame fixes the wire layout,
 * and the other tests pin where each limit falls and what happens just past it. The frame is a
 * 24-byte header, then for each command an 8-byte command header and its body. Invalid scenes must
 * fail with the message for the first broken rule, in the encoder's order. WithRainbowCursor must
 * return a new scene and leave its argument as it was.
 */
#include "internal/overlay/scene.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvosel::overlay {
namespace {

// X runs from 0 to 1, read as a share of the width when FlagNormalizedX is set. The height is 30,
// in plain units.
const Rect kStrip{0, 0, 1, 30};
const Color kShade{0, 0, 0, 144};

// White centred text of size 16 in kStrip. Only the value and the weight vary, so the limit tests
// can change one field and keep every other field valid.
Text label(std::string value, std::uint16_t weight = 700) {
  return Text{kStrip, 16, weight, AlignCenter, Color{255, 255, 255, 255}, std::move(value),
              FlagNormalizedX};
}

// 24 header bytes, an 8-byte command header and a 20-byte FillRect body: four floats and four
// colour bytes. payloadLength 0x1c = 28 counts the command header and body but not the frame
// header. Multibyte fields are little-endian, and floats are stored as IEEE bits, so 1.0f is
// 0x3f800000.
TEST(Encode, GoldenFillRectFrame) {
  const Scene scene{TargetPrimary, {FillRect{kStrip, kShade, FlagNormalizedX}}};
  // The sequence argument 7 lands in the 8-byte sequence field unchanged.
  auto frame = Encode(scene, 7);
  ASSERT_TRUE(frame) << frame.error().Message();
  const base::Bytes want = {
      'T', 'V', 'S', 'C', 0x02, 0x00, 0x01, 0x00,              // magic, version, target
      0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,          // sequence
      0x1c, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,          // payloadLength, commandCount
      0x01, 0x00, 0x01, 0x00, 0x1c, 0x00, 0x00, 0x00,          // FillRect, flags 1, length 28
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,          // Left 0, Top 0
      0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0xf0, 0x41,          // Right 1, Bottom 30
      0x00, 0x00, 0x00, 0x90,                                  // colour
  };
  EXPECT_EQ(*frame, want);
}

TEST(Encode, EmptySceneIsTheHeaderAlone) {
  // With no commands the frame is exactly the header, but the target is still written.
  auto frame = Encode(Scene{TargetAll, {}}, 1);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), HeaderSize);
  EXPECT_EQ(frame::LoadU16(frame->data() + frame::kTargetOffset), TargetAll);
  EXPECT_EQ(frame::LoadU32(frame->data() + frame::kPayloadLengthOffset), 0u);
  EXPECT_EQ(frame::LoadU32(frame->data() + frame::kCommandCountOffset), 0u);
}

TEST(Encode, TextLayout) {
  auto frame = Encode(Scene{TargetPrimary, {label("")}}, 1);
  ASSERT_TRUE(frame);
  // A Text body is 32 fixed bytes followed by the value. An empty value adds nothing, so the
  // command is 8 + 32 bytes.
  ASSERT_EQ(frame->size(), HeaderSize + 40);  // empty text: 8 + 32 bytes
  // p points past the command header, so the kText*Offset constants are relative to the body.
  const std::uint8_t* p = frame->data() + HeaderSize + CommandHeaderSize;
  EXPECT_EQ(frame::LoadU16(frame->data() + HeaderSize), OpText);
  EXPECT_EQ(frame::LoadF32(p + frame::kTextSizeOffset), 16.0f);
  EXPECT_EQ(frame::LoadU16(p + frame::kTextWeightOffset), 700);
  EXPECT_EQ(p[frame::kTextAlignOffset], AlignCenter);
  EXPECT_EQ(frame::LoadU32(p + frame::kTextValueLengthOffset), 0u);

  // A 3-byte ASCII prefix plus three UTF-8 bytes. The value is appended raw at the end of the
  // frame, so the size grows by exactly 6, with no terminator or padding.
  auto with_value = Encode(Scene{TargetPrimary, {label("HP \xE2\x82\xAC")}}, 1);
  ASSERT_TRUE(with_value);
  ASSERT_EQ(with_value->size(), HeaderSize + 40 + 6);
  EXPECT_EQ(std::string(with_value->end() - 6, with_value->end()), "HP \xE2\x82\xAC");
}

// Every scene here breaks a rule; the message is the first one in the
// encoder's order.
TEST(Encode, RefusesInvalidScenesWithTheFirstFault) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const FillRect good{kStrip, kShade, FlagNormalizedX};
  struct Case {
    const char* name;
    Scene scene;
    const char* want;
  };
  // Pairs such as "flags before NaN" hold two faults at once to fix the order of checks. Target
  // comes before nil entries, then flags (3 carries the unknown bit 2), finiteness, inverted
  // bounds, the normalized range, then text size, weight, alignment and UTF-8. The index in each
  // message is the zero-based position in the command list.
  const Case cases[] = {
      {"target 0 before nil command", {0, {std::nullopt}}, "invalid monitor target"},
      {"target 3", {3, {good}}, "invalid monitor target"},
      {"absent entry", {TargetPrimary, {good, std::nullopt}}, "command 1 is nil"},
      {"unknown flag", {TargetPrimary, {FillRect{kStrip, kShade, 2}}},
       "command 0: unsupported command flags"},
      {"flags before NaN", {TargetPrimary, {FillRect{{nan, 0, 1, 1}, kShade, 3}}},
       "command 0: unsupported command flags"},
      {"NaN", {TargetPrimary, {FillRect{{nan, 0, 1, 1}, kShade, 0}}},
       "command 0: rectangle coordinates must be finite"},
      {"infinite before inverted", {TargetPrimary, {FillRect{{5, 0, 1, inf}, kShade, 0}}},
       "command 0: rectangle coordinates must be finite"},
      {"inverted X", {TargetPrimary, {FillRect{{0.6f, 0, 0.5f, 1}, kShade, 0}}},
       "command 0: rectangle has inverted bounds"},
      {"inverted Y", {TargetPrimary, {FillRect{{0, 5, 1, 4}, kShade, 0}}},
       "command 0: rectangle has inverted bounds"},
      {"normalized right above 1",
       {TargetPrimary, {FillRect{{0, 0, 1.0001f, 1}, kShade, FlagNormalizedX}}},
       "command 0: normalized rectangle X coordinates must be between 0 and 1"},
      {"text size 0", {TargetPrimary, {Text{kStrip, 0, 700, AlignCenter, {}, "x", 1}}},
       "command 0: text size must be finite and positive"},
      {"text size NaN", {TargetPrimary, {Text{kStrip, nan, 700, AlignCenter, {}, "x", 1}}},
       "command 0: text size must be finite and positive"},
      {"weight 0 as the fourth command", {TargetPrimary, {good, good, good, label("x", 0)}},
       "command 3: text weight must be between 1 and 999"},
      {"weight 1000", {TargetPrimary, {label("x", 1000)}},
       "command 0: text weight must be between 1 and 999"},
      {"alignment 3", {TargetPrimary, {Text{kStrip, 16, 700, 3, {}, "x", 1}}},
       "command 0: invalid text alignment"},
      {"alignment before UTF-8", {TargetPrimary, {Text{kStrip, 16, 700, 3, {}, "\xff", 1}}},
       "command 0: invalid text alignment"},
      {"surrogate", {TargetPrimary, {label("\xED\xA0\x80")}}, "command 0: text is not valid UTF-8"},
      {"rainbow flags", {TargetPrimary, {good, RainbowCursor{1}}},
       "command 1: unsupported RainbowCursor flags"},
  };
  // Each case is encoded on its own, so a failure names the case that broke.
  for (const auto& c : cases) {
    auto r = Encode(c.scene, 1);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

// Equal bounds are accepted, and so are negative coordinates when the axis is not normalized.
// -0.0f passes the 0 to 1 range check for a normalized X. Without FlagNormalizedX any finite
// coordinates are allowed, such as -300 to 5000.
TEST(Encode, ValidEdges) {
  const Scene scene{TargetPrimary,
                    {FillRect{{0, -40, 1, -40}, kShade, FlagNormalizedX},  // negative Top, flat
                     FillRect{{0.5f, 0, 0.5f, 1}, kShade, FlagNormalizedX},  // Left == Right
                     FillRect{{-0.0f, 0, 1, 1}, kShade, FlagNormalizedX},
                     FillRect{{-300, -300, 5000, 5000}, kShade, 0}}};
  EXPECT_TRUE(Encode(scene, 1));
}

TEST(Encode, CommandCountLimit) {
  // RainbowCursor has no body, so each one adds only the 8-byte command header. 4096 of them give
  // 24 + 4096 * 8 bytes. One list of 4097 serves both cases: the first uses a slice of it.
  const std::vector<CommandList::Entry> cmds(MaxCommands + 1, RainbowCursor{});
  auto at_limit =
      Encode(Scene{TargetPrimary, CommandList({cmds.begin(), cmds.begin() + MaxCommands})}, 1);
  ASSERT_TRUE(at_limit) << at_limit.error().Message();
  EXPECT_EQ(at_limit->size(), HeaderSize + MaxCommands * CommandHeaderSize);
  auto over = Encode(Scene{TargetPrimary, CommandList(cmds)}, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "scene has 4097 commands, maximum is 4096");
}

TEST(Encode, TextValueLimit) {
  // A value of exactly MaxTextBytes is allowed, giving a frame of 24 + 40 + 65536 bytes.
  auto at_limit = Encode(Scene{TargetPrimary, {label(std::string(MaxTextBytes, 'a'))}}, 1);
  ASSERT_TRUE(at_limit) << at_limit.error().Message();
  EXPECT_EQ(at_limit->size(), HeaderSize + 40 + MaxTextBytes);
  auto over = Encode(Scene{TargetPrimary, {label(std::string(MaxTextBytes + 1, 'a'))}}, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "command 0: text is 65537 bytes, maximum is 65536");
}

TEST(Encode, FrameSizeLimit) {
  // 15 texts of 65536 bytes fill 24 + 15 * 65576 bytes; one more text of the
  // right length reaches exactly 1 MiB, one byte more is refused.
  std::vector<CommandList::Entry> cmds(15, label(std::string(MaxTextBytes, 'a')));
  const std::size_t used = HeaderSize + 15 * (40 + MaxTextBytes);
  // used = 24 + 15 * 65576 = 983664, so last = 1048576 - 983664 - 40 = 64872. That is under
  // MaxTextBytes, so the case one byte longer breaks only the frame size rule.
  const std::size_t last = MaxSceneSize - used - 40;
  cmds.push_back(label(std::string(last, 'b')));
  auto exact = Encode(Scene{TargetPrimary, CommandList(cmds)}, 1);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), MaxSceneSize);

  cmds.back() = label(std::string(last + 1, 'b'));
  auto over = Encode(Scene{TargetPrimary, CommandList(cmds)}, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "scene is 1048577 bytes, maximum is 1048576");
}

// Every RainbowCursor entry is removed and all other entries, absent ones included, keep their
// order. With true, a single cursor is then appended at the end.
TEST(WithRainbowCursor, KeepsOneCursorLast) {
  const FillRect a{kStrip, kShade, FlagNormalizedX};
  const Scene scene{TargetAll, {RainbowCursor{}, a, std::nullopt, RainbowCursor{}, label("x")}};
  const Scene on = WithRainbowCursor(scene, true);
  EXPECT_EQ(on.Target, TargetAll);
  ASSERT_EQ(on.Commands.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<FillRect>(*on.Commands[0]));
  EXPECT_FALSE(on.Commands[1].has_value());
  EXPECT_TRUE(std::holds_alternative<Text>(*on.Commands[2]));
  EXPECT_TRUE(std::holds_alternative<RainbowCursor>(*on.Commands[3]));

  const Scene off = WithRainbowCursor(scene, false);
  // FillRect, the absent entry and the Text are left: five minus the two cursors.
  ASSERT_EQ(off.Commands.size(), 3u);
  for (const auto& c : off.Commands) {
    EXPECT_FALSE(c && std::holds_alternative<RainbowCursor>(*c));
  }
  EXPECT_EQ(scene.Commands.size(), 5u);  // the scene passed in is untouched
}

}  // namespace
}  // namespace tarvosel::overlay
