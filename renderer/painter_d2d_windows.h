// The Windows painter: Direct2D on the device context of the render pass,
// DirectWrite for text; and the pointer probe that finds the game window.
#pragma once

#include <windows.h>
#include <d2d1_1.h>
#include <dwrite.h>

#include "renderer/drawing.h"

namespace tarvosel::overlay {

class D2DPainter : public Painter {
 public:
  D2DPainter(ID2D1DeviceContext* context, IDWriteFactory* dwrite, ID2D1PathGeometry* arrow)
      : context_(context), dwrite_(dwrite), arrow_(arrow) {}

  void FillRect(const RectF& r, const ColorF& c) override;
  void StrokeRect(const RectF& r, float width, const ColorF& c) override;
  void Line(PointF from, PointF to, float width, const ColorF& c) override;
  void Text(std::string_view utf8, const RectF& layout, float size_dips, std::uint16_t weight,
            std::uint8_t align, const ColorF& c) override;
  void CursorArrow(PointF tip, const ColorF& c) override;

 private:
  ID2D1DeviceContext* context_;
  IDWriteFactory* dwrite_;
  ID2D1PathGeometry* arrow_;
};

// The pointer over the game window ("Mabinogi", class and title) and over
// this surface's overlay window.
class WindowPointer : public PointerProbe {
 public:
  explicit WindowPointer(HWND overlay) : overlay_(overlay) {}
  std::optional<PointF> PointerOn(const SurfaceInfo& surface) override;

 private:
  HWND overlay_;
};

}  // namespace tarvosel::overlay
