/*
 * Implements the Painter calls with Direct2D on a device context supplied from outside and
 * DirectWrite for text, plus a probe that finds the pointer over the game. Each drawing call makes
 * a solid brush for its colour and draws nothing if that fails; coordinates go to Direct2D
 * unchanged. The probe reports a position only while the cursor is inside both the game window's
 * client area and the overlay window's.
 */
#include "renderer/painter_d2d_windows.h"

#include <wrl/client.h>

#include <string>

namespace tarvosel::overlay {

using Microsoft::WRL::ComPtr;

namespace {

D2D1_COLOR_F ToD2D(const ColorF& c) { return D2D1::ColorF(c.r, c.g, c.b, c.a); }

D2D1_RECT_F ToD2D(const RectF& r) { return D2D1::RectF(r.left, r.top, r.right, r.bottom); }

// The first call measures and the second converts; with MB_ERR_INVALID_CHARS any invalid UTF-8
// makes the first return 0, and the text becomes empty.
std::wstring Utf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return out;
}

}  // namespace

void D2DPainter::FillRect(const RectF& r, const ColorF& c) {
  ComPtr<ID2D1SolidColorBrush> brush;
  // A new brush for every call; the ComPtr releases it on return.
  if (FAILED(context_->CreateSolidColorBrush(ToD2D(c), &brush))) return;
  context_->FillRectangle(ToD2D(r), brush.Get());
}

void D2DPainter::StrokeRect(const RectF& r, float width, const ColorF& c) {
  ComPtr<ID2D1SolidColorBrush> brush;
  if (FAILED(context_->CreateSolidColorBrush(ToD2D(c), &brush))) return;
  context_->DrawRectangle(ToD2D(r), brush.Get(), width, nullptr);
}

void D2DPainter::Line(PointF from, PointF to, float width, const ColorF& c) {
  ComPtr<ID2D1SolidColorBrush> brush;
  if (FAILED(context_->CreateSolidColorBrush(ToD2D(c), &brush))) return;
  context_->DrawLine(D2D1::Point2F(from.x, from.y), D2D1::Point2F(to.x, to.y), brush.Get(), width,
                     nullptr);
}

void D2DPainter::Text(std::string_view utf8, const RectF& layout, float size_dips,
                      std::uint16_t weight, std::uint8_t align, const ColorF& c) {
  ComPtr<ID2D1SolidColorBrush> brush;
  if (FAILED(context_->CreateSolidColorBrush(ToD2D(c), &brush))) return;
  std::wstring text = Utf16(utf8);
  ComPtr<IDWriteTextFormat> format;
  // The weight number goes to DirectWrite as it is, and a new format is built for each call.
  if (FAILED(dwrite_->CreateTextFormat(L"Segoe UI", nullptr, static_cast<DWRITE_FONT_WEIGHT>(weight),
                                       DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                       size_dips, L"", &format))) {
    return;
  }
  format->SetTextAlignment(align == AlignCenter     ? DWRITE_TEXT_ALIGNMENT_CENTER
                           : align == AlignTrailing ? DWRITE_TEXT_ALIGNMENT_TRAILING
                                                    : DWRITE_TEXT_ALIGNMENT_LEADING);
  // Centres the text vertically in the layout box, as the Cairo painter does by hand; the CLIP
  // option keeps glyphs inside the box.
  format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
  context_->DrawText(text.c_str(), static_cast<UINT32>(text.size()), format.Get(), ToD2D(layout),
                     brush.Get(), D2D1_DRAW_TEXT_OPTIONS_CLIP, DWRITE_MEASURING_MODE_NATURAL);
}

void D2DPainter::CursorArrow(PointF tip, const ColorF& c) {
  // Without an arrow geometry the cursor is not drawn.
  if (arrow_ == nullptr) return;
  ComPtr<ID2D1SolidColorBrush> brush;
  if (FAILED(context_->CreateSolidColorBrush(ToD2D(c), &brush))) return;
  D2D1_MATRIX_3X2_F saved;
  context_->GetTransform(&saved);
  // SetTransform replaces the current transform instead of combining with it; the translation puts
  // the geometry's origin on tip, and the saved transform is put back for later drawing.
  context_->SetTransform(D2D1::Matrix3x2F::Translation(tip.x, tip.y));
  context_->FillGeometry(arrow_, brush.Get(), nullptr);
  context_->SetTransform(saved);
}

std::optional<PointF> WindowPointer::PointerOn(const SurfaceInfo&) {
  // The window must match both class name and title; without it there is no pointer.
  HWND game = FindWindowW(L"Mabinogi", L"Mabinogi");
  if (game == nullptr) return std::nullopt;
  POINT screen{};
  if (!GetCursorPos(&screen)) return std::nullopt;
  // Converts the screen position into hwnd's client coordinates and checks it against the client
  // rectangle; a failed conversion counts as outside.
  auto inside = [&](HWND hwnd, POINT& p) {
    p = screen;
    RECT client{};
    if (!ScreenToClient(hwnd, &p) || !GetClientRect(hwnd, &client)) return false;
    return Contains(PixelRect{client.left, client.top, client.right, client.bottom}, p.x, p.y);
  };
  POINT in_game{}, in_overlay{};
  if (!inside(game, in_game) || !inside(overlay_, in_overlay)) return std::nullopt;
  // Overlay client coordinates, in pixels.
  return PointF{static_cast<float>(in_overlay.x), static_cast<float>(in_overlay.y)};
}

}  // namespace tarvosel::overlay
