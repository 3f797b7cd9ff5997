// What one scene looks like on one monitor, worked out without any graphics
// library: normalised X to device-independent pixels, colour bytes to
// fractions, the rainbow cursor's colour and arrow, which commands a monitor
// draws. A Painter (Direct2D on Windows, Cairo on Linux) only puts the
// resulting shapes on its surface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/overlay/frame_layout.h"

namespace tarvosel::overlay {

struct ColorF {
  float r = 0, g = 0, b = 0, a = 0;
};

struct PointF {
  float x = 0, y = 0;
};

// In device-independent pixels (1/96 inch) from the monitor's top-left.
struct RectF {
  float left = 0, top = 0, right = 0, bottom = 0;
};

// A window or client rectangle in physical pixels.
struct PixelRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The monitor surface as the drawing code sees it.
struct SurfaceInfo {
  std::int32_t width_px = 0;  // monitor width in physical pixels
  std::uint32_t dpi = 96;
  bool primary = false;
};

inline constexpr float kDipsPerInch = 96.0f;

// The cursor arrow in DIPs, tip at (0, 0): 30 wide, 30 high, pointing up,
// notched at (0, 22.5).
inline constexpr std::array<PointF, 4> kCursorArrow{
    PointF{0.0f, 0.0f}, PointF{15.0f, 30.0f}, PointF{0.0f, 22.5f}, PointF{-15.0f, 30.0f}};

class Painter {
 public:
  virtual ~Painter() = default;
  virtual void FillRect(const RectF& r, const ColorF& c) = 0;
  virtual void StrokeRect(const RectF& r, float width, const ColorF& c) = 0;
  virtual void Line(PointF from, PointF to, float width, const ColorF& c) = 0;
  // Text in layout, aligned horizontally by align (0 leading, 1 centre,
  // 2 trailing), centred vertically, clipped to layout.
  virtual void Text(std::string_view utf8, const RectF& layout, float size_dips,
                    std::uint16_t weight, std::uint8_t align, const ColorF& c) = 0;
  // kCursorArrow filled, moved so that its tip sits on tip (DIPs).
  virtual void CursorArrow(PointF tip, const ColorF& c) = 0;
};

// Where the mouse pointer is, for the rainbow cursor.
class PointerProbe {
 public:
  virtual ~PointerProbe() = default;
  // The pointer in the overlay window's client pixels when it lies inside
  // both the game window's client area and this surface's window; nothing
  // otherwise (no game window, pointer elsewhere, a query failed).
  virtual std::optional<PointF> PointerOn(const SurfaceInfo& surface) = 0;
};

// left <= x < right and top <= y < bottom.
bool Contains(const PixelRect& r, std::int32_t x, std::int32_t y);

// A normalised X (0..1 of the monitor width) in DIPs on the surface.
float NormalizedXToDips(float x, const SurfaceInfo& s);

ColorF ToColorF(const Color& c);

// The rainbow cursor's colour seconds after the renderer started. The clock
// is kept in double: in single precision the phase would move in visible
// jumps after a day or two of uptime.
double CursorHue(double seconds);
double CursorSaturation(double seconds);
ColorF RainbowColor(double seconds);
// Hue in degrees (0 <= hue < 360), saturation 0..1, full value.
ColorF HsvToColor(double hue, double saturation);

// The pointer in client pixels turned into the arrow's tip in DIPs.
PointF PointerToDips(PointF pointer_px, std::uint32_t dpi);

// Whether a surface draws every command of a scene, or only its cursor.
bool DrawsAll(std::uint16_t target, bool primary);

// One command on one surface. seconds is the cursor's clock.
void DrawCommand(const decoded::Command& cmd, const SurfaceInfo& surface, Painter& painter,
                 PointerProbe& pointer, double seconds);

// Every command of the scene that this surface draws, in frame order.
void DrawScene(const decoded::Scene& scene, const SurfaceInfo& surface, Painter& painter,
               PointerProbe& pointer, double seconds);

}  // namespace tarvosel::overlay
