// The Linux stand-in's painter: one monitor drawn with Cairo into an
// offscreen ARGB image (premultiplied, transparent where nothing is drawn),
// which can be written out as PNG for people and tests to look at.
#pragma once

#include <cstdint>
#include <string>

#include "renderer/drawing.h"

typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo cairo_t;

namespace tarvosel::overlay {

class CairoPainter : public Painter {
 public:
  // A width_px x height_px image; drawing units are DIPs at dpi.
  CairoPainter(std::int32_t width_px, std::int32_t height_px, std::uint32_t dpi);
  ~CairoPainter() override;
  CairoPainter(const CairoPainter&) = delete;
  CairoPainter& operator=(const CairoPainter&) = delete;

  // Back to fully transparent.
  void Clear();
  bool WritePng(const std::string& path);

  void FillRect(const RectF& r, const ColorF& c) override;
  void StrokeRect(const RectF& r, float width, const ColorF& c) override;
  void Line(PointF from, PointF to, float width, const ColorF& c) override;
  void Text(std::string_view utf8, const RectF& layout, float size_dips, std::uint16_t weight,
            std::uint8_t align, const ColorF& c) override;
  void CursorArrow(PointF tip, const ColorF& c) override;

 private:
  void SetColor(const ColorF& c);

  cairo_surface_t* surface_;
  cairo_t* cr_;
};

}  // namespace tarvosel::overlay
