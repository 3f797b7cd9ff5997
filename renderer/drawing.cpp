/*
 * Turns decoded scene commands into Painter calls for one monitor surface. DrawScene decides per
 * command whether the surface draws it: every command on the primary monitor or when the target is
 * TargetAll, otherwise only the rainbow cursor. DrawCommand converts coordinates and colours and
 * calls the painter. Normalised X values are scaled by monitor width and DPI, while every other
 * coordinate passes through as DIPs. The cursor colour depends on the seconds clock alone.
 */
#include "renderer/drawing.h"

#include <cmath>

namespace tarvosel::overlay {

bool Contains(const PixelRect& r, std::int32_t x, std::int32_t y) {
  // Half-open on both axes, so an empty rectangle such as {0,0,0,0} contains no point.
  return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}

float NormalizedXToDips(float x, const SurfaceInfo& s) {
  // For example, x = 1 on a 2560-pixel monitor at 144 dpi gives 2560 * 96 / 144 = 1706.67 DIPs; at
  // 96 dpi, DIPs equal pixels.
  return x * static_cast<float>(s.width_px) * kDipsPerInch / static_cast<float>(s.dpi);
}

ColorF ToColorF(const Color& c) {
  return ColorF{c.R / 255.0f, c.G / 255.0f, c.B / 255.0f, c.A / 255.0f};
}

// The hue turns 720 degrees a second; fmod keeps it below 360, so 0.25 s gives 180.
double CursorHue(double seconds) { return std::fmod((seconds + seconds) * 360.0, 360.0); }

// Saturation swings between 0.4 and 1.0 and starts at 0.7.
double CursorSaturation(double seconds) { return 0.3 * std::sin(3.0 * seconds) + 0.7; }

ColorF HsvToColor(double hue, double s) {
  double c = s;
  // x is the second-largest channel before m is added; m = 1 - s lifts every channel so the
  // largest always ends at 1. For example, hue 0 and s 0.7 give (1, 0.3, 0.3).
  double x = s * (1.0 - std::fabs(std::fmod(hue / 60.0, 2.0) - 1.0));
  double m = 1.0 - s;
  double r, g, b;
  // Sectors are half-open, so a hue of exactly 60 falls into the second branch.
  if (hue < 60) {
    r = c, g = x, b = 0;
  } else if (hue < 120) {
    r = x, g = c, b = 0;
  } else if (hue < 180) {
    r = 0, g = c, b = x;
  } else if (hue < 240) {
    r = 0, g = x, b = c;
  } else if (hue < 300) {
    r = x, g = 0, b = c;
  } else {
    r = c, g = 0, b = x;
  }
  return ColorF{static_cast<float>(r + m), static_cast<float>(g + m), static_cast<float>(b + m),
                1.0f};
}

ColorF RainbowColor(double seconds) {
  return HsvToColor(CursorHue(seconds), CursorSaturation(seconds));
}

PointF PointerToDips(PointF pointer_px, std::uint32_t dpi) {
  // For example, 150 pixels at 144 dpi become 100 DIPs.
  float scale = kDipsPerInch / static_cast<float>(dpi);
  return PointF{pointer_px.x * scale, pointer_px.y * scale};
}

// The primary monitor draws every command whatever the target; other monitors draw them all only
// for TargetAll.
bool DrawsAll(std::uint16_t target, bool primary) { return target == TargetAll || primary; }

namespace {

RectF ToDips(const decoded::Command& cmd, const SurfaceInfo& surface) {
  RectF r{cmd.Rect.Left, cmd.Rect.Top, cmd.Rect.Right, cmd.Rect.Bottom};
  // Only left and right are normalised; top and bottom are always DIPs.
  if (cmd.Flags & FlagNormalizedX) {
    r.left = NormalizedXToDips(r.left, surface);
    r.right = NormalizedXToDips(r.right, surface);
  }
  return r;
}

}  // namespace

void DrawCommand(const decoded::Command& cmd, const SurfaceInfo& surface, Painter& painter,
                 PointerProbe& pointer, double seconds) {
  // An opcode not listed here draws nothing.
  switch (cmd.Opcode) {
    case OpFillRect:
      painter.FillRect(ToDips(cmd, surface), ToColorF(cmd.Color));
      return;
    case OpStrokeRect:
      painter.StrokeRect(ToDips(cmd, surface), cmd.StrokeWidth, ToColorF(cmd.Color));
      return;
    case OpLine: {
      PointF from{cmd.X1, cmd.Y1};
      PointF to{cmd.X2, cmd.Y2};
      if (cmd.Flags & FlagNormalizedX) {
        from.x = NormalizedXToDips(from.x, surface);
        to.x = NormalizedXToDips(to.x, surface);
      }
      painter.Line(from, to, cmd.StrokeWidth, ToColorF(cmd.Color));
      return;
    }
    case OpText:
      painter.Text(cmd.Value, ToDips(cmd, surface), cmd.Size, cmd.Weight, cmd.Align,
                   ToColorF(cmd.Color));
      return;
    case OpRainbowCursor:
      // With no pointer on this surface the cursor is skipped for this frame.
      if (auto p = pointer.PointerOn(surface)) {
        painter.CursorArrow(PointerToDips(*p, surface.dpi), RainbowColor(seconds));
      }
      return;
  }
}

void DrawScene(const decoded::Scene& scene, const SurfaceInfo& surface, Painter& painter,
               PointerProbe& pointer, double seconds) {
  // Decided once per scene, since target and primary status do not change between commands.
  bool all = DrawsAll(scene.Target, surface.primary);
  for (const auto& cmd : scene.Commands) {
    // The cursor follows the pointer onto whichever monitor it is on, so
    // every surface is offered it whatever the scene's target.
    if (all || cmd.Opcode == OpRainbowCursor) DrawCommand(cmd, surface, painter, pointer, seconds);
  }
}

}  // namespace tarvosel::overlay
