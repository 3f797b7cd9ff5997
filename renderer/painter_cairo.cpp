/*
 * Implements the Painter calls on a Cairo ARGB32 image surface owned by the painter, with a
 * context scaled so callers give coordinates in DIPs. Each drawing call sets the colour, builds a
 * path and fills or strokes it. Clear and Text wrap their changes of operator, clip and font in
 * save and restore, so later calls start from the same state.
 */
#include "renderer/painter_cairo.h"

#include <cairo.h>

#include <string>

namespace tarvosel::overlay {

// surface_ is declared before cr_, so the surface exists when cairo_create takes it.
CairoPainter::CairoPainter(std::int32_t width_px, std::int32_t height_px, std::uint32_t dpi)
    : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_px, height_px)),
      cr_(cairo_create(surface_)) {
  // At dpi equal to kDipsPerInch the scale is 1; a higher dpi makes each DIP cover proportionally
  // more pixels.
  double scale = static_cast<double>(dpi) / kDipsPerInch;
  cairo_scale(cr_, scale, scale);
}

CairoPainter::~CairoPainter() {
  // The context is destroyed first, while the surface it draws on still exists.
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

void CairoPainter::Clear() {
  cairo_save(cr_);
  // CLEAR ignores the source and makes every pixel transparent; restore keeps the operator from
  // reaching later drawing.
  cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

bool CairoPainter::WritePng(const std::string& path) {
  // Pending drawing must reach the image data before it is read for the file.
  cairo_surface_flush(surface_);
  return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

void CairoPainter::SetColor(const ColorF& c) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a); }

void CairoPainter::FillRect(const RectF& r, const ColorF& c) {
  SetColor(c);
  cairo_rectangle(cr_, r.left, r.top, r.right - r.left, r.bottom - r.top);
  cairo_fill(cr_);
}

void CairoPainter::StrokeRect(const RectF& r, float width, const ColorF& c) {
  SetColor(c);
  cairo_set_line_width(cr_, width);
  cairo_rectangle(cr_, r.left, r.top, r.right - r.left, r.bottom - r.top);
  // The stroke is centred on the edges, so half the width lies outside r.
  cairo_stroke(cr_);
}

void CairoPainter::Line(PointF from, PointF to, float width, const ColorF& c) {
  SetColor(c);
  cairo_set_line_width(cr_, width);
  cairo_move_to(cr_, from.x, from.y);
  cairo_line_to(cr_, to.x, to.y);
  cairo_stroke(cr_);
}

// Cairo's own text: no shaping, but enough to read the label, and it needs
// nothing beyond Cairo and the system's fonts.
void CairoPainter::Text(std::string_view utf8, const RectF& layout, float size_dips,
                        std::uint16_t weight, std::uint8_t align, const ColorF& c) {
  if (utf8.empty()) return;
  // Cairo needs a NUL-terminated string, which a string_view does not promise.
  std::string text(utf8);
  cairo_save(cr_);
  cairo_rectangle(cr_, layout.left, layout.top, layout.right - layout.left,
                  layout.bottom - layout.top);
  cairo_clip(cr_);
  // Cairo's simple font selection knows only normal and bold, so weights from 600 up become bold.
  cairo_select_font_face(cr_, "Segoe UI", CAIRO_FONT_SLANT_NORMAL,
                         weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr_, size_dips);
  cairo_text_extents_t te;
  cairo_text_extents(cr_, text.c_str(), &te);
  cairo_font_extents_t fe;
  cairo_font_extents(cr_, &fe);
  // Any align other than AlignCenter and AlignTrailing keeps the text at the left edge.
  double x = layout.left;
  if (align == AlignCenter) {
    x = layout.left + (layout.right - layout.left - te.x_advance) / 2;
  } else if (align == AlignTrailing) {
    x = layout.right - te.x_advance;
  }
  // Centres ascent plus descent in the box: top 0, height 30, ascent 12, descent 4 gives a
  // baseline at (30 - 16) / 2 + 12 = 19.
  double y = layout.top + (layout.bottom - layout.top - (fe.ascent + fe.descent)) / 2 + fe.ascent;
  SetColor(c);
  cairo_move_to(cr_, x, y);
  cairo_show_text(cr_, text.c_str());
  cairo_restore(cr_);
}

void CairoPainter::CursorArrow(PointF tip, const ColorF& c) {
  SetColor(c);
  // kCursorArrow holds offsets from the tip; the closed polygon is filled.
  cairo_move_to(cr_, tip.x + kCursorArrow[0].x, tip.y + kCursorArrow[0].y);
  for (std::size_t i = 1; i < kCursorArrow.size(); ++i) {
    cairo_line_to(cr_, tip.x + kCursorArrow[i].x, tip.y + kCursorArrow[i].y);
  }
  cairo_close_path(cr_);
  cairo_fill(cr_);
}

}  // namespace tarvosel::overlay
