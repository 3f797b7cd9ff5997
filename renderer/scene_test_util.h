// Decoded scenes for the drawing tests: the tray program's target-health
// scene at 1,500 of 2,000 HP, as the renderer receives it.
#pragma once

#include <optional>

#include "internal/overlay/frame_layout.h"
#include "renderer/drawing.h"

namespace tarvosel::overlay::testing {

inline decoded::Command Fill(Rect r, Color c, std::uint16_t flags = FlagNormalizedX) {
  decoded::Command cmd;
  cmd.Opcode = OpFillRect;
  cmd.Flags = flags;
  cmd.Rect = r;
  cmd.Color = c;
  return cmd;
}

inline decoded::Command Label(Rect r, Color c) {
  decoded::Command cmd;
  cmd.Opcode = OpText;
  cmd.Flags = FlagNormalizedX;
  cmd.Rect = r;
  cmd.Color = c;
  cmd.Size = 16;
  cmd.Weight = 700;
  cmd.Align = AlignCenter;
  cmd.Value = "TARGET HP: 1,500/2,000 (75.00%)";
  return cmd;
}

// Strip, green bar at 75 %, label shadow, label.
inline decoded::Scene TargetHealthScene() {
  decoded::Scene s;
  s.Target = TargetPrimary;
  s.Commands = {Fill({0, 0, 1, 30}, {0, 0, 0, 144}), Fill({0, 0, 0.75f, 30}, {46, 204, 113, 221}),
                Label({0, 1, 1, 30}, {0, 0, 0, 255}), Label({0, 0, 1, 29}, {255, 255, 255, 255})};
  return s;
}

class FixedPointer : public PointerProbe {
 public:
  explicit FixedPointer(std::optional<PointF> p) : p_(p) {}
  std::optional<PointF> PointerOn(const SurfaceInfo&) override { return p_; }

 private:
  std::optional<PointF> p_;
};

}  // namespace tarvosel::overlay::testing
