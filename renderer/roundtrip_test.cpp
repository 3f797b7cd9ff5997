// Frames the tray program's encoder writes decode to the same commands.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "internal/overlay/scene.h"
#include "internal/overlay/target_health_scene.h"
#include "renderer/protocol.h"

namespace tarvosel::overlay {
namespace {

// Builds the decoded command a frame should give back for one scene command. Opcode and flags are
// copied for every alternative, but fields only for FillRect and Text. Any other alternative is
// compared on opcode and flags alone, with its remaining fields left at the defaults of
// decoded::Command.
decoded::Command Expected(const Command& c) {
  decoded::Command d;
  std::visit(
      [&](const auto& cmd) {
        d.Opcode = cmd.opcode();
        d.Flags = cmd.flags();
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, FillRect>) {
          d.Rect = cmd.Rect;
          d.Color = cmd.Color;
        } else if constexpr (std::is_same_v<T, Text>) {
          d.Rect = cmd.Rect;
          d.Size = cmd.Size;
          d.Weight = cmd.Weight;
          d.Align = cmd.Align;
          d.Color = cmd.Color;
          d.Value = cmd.Value;
        }
      },
      c);
  return d;
}

TEST(RoundTrip, EncodedScenesDecodeToTheSameCommands) {
  // The scenes mix health values of different signs and sizes, the cursor on and off, and a
  // hand-built scene: text with an empty string, multibyte UTF-8, normalized X and a zero-area
  // fill.
  const Scene scenes[] = {
      TargetHealthScene(true, 1500, 2000),
      WithRainbowCursor(TargetHealthScene(true, -10, 2000), true),
      TargetHealthScene(true, 1234567.89, 2000000),
      WithRainbowCursor(TargetHealthScene(false, 0, 0), true),
      Scene{TargetAll, {Text{{0.1f, -5, 0.9f, 40}, 12.5f, 1, AlignTrailing, {1, 2, 3, 4}, "", FlagNormalizedX},
                        Text{{10, 10, 500, 60}, 30, 999, AlignLeading, {9, 9, 9, 9}, "h\xC3\xA9llo \xF0\x9F\x99\x82", 0},
                        FillRect{{5, 5, 5, 5}, {0, 0, 0, 0}, 0}}},
  };
  // The frames take sequence numbers 41, 42 and so on, and the decoder must report each one
  // unchanged.
  std::uint64_t sequence = 40;
  for (const auto& scene : scenes) {
    auto frame = Encode(scene, ++sequence);
    ASSERT_TRUE(frame.has_value());
    decoded::Scene got;
    std::string error;
    ASSERT_TRUE(DecodeScene(frame->data(), frame->size(), got, error)) << error;
    EXPECT_EQ(got.Target, scene.Target);
    EXPECT_EQ(got.Sequence, sequence);
    // This is asserted, not expected, so that the indexed loop below never reads past the shorter
    // list.
    ASSERT_EQ(got.Commands.size(), scene.Commands.size());
    for (std::size_t i = 0; i < got.Commands.size(); ++i) {
      EXPECT_EQ(got.Commands[i], Expected(*scene.Commands[i])) << "scene " << sequence << " command " << i;
    }
  }
}

}  // namespace
}  // namespace tarvosel::overlay
