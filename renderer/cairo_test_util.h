// Reading pixels back from the Cairo painter's PNGs, for the Linux tests.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>

namespace tarvosel::overlay::testing {

// Straight-alpha RGBA of one pixel.
struct Pixel {
  int r = 0, g = 0, b = 0, a = 0;
};

class PngImage {
 public:
  explicit PngImage(const std::string& path) : s_(cairo_image_surface_create_from_png(path.c_str())) {}
  ~PngImage() { cairo_surface_destroy(s_); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;

  bool ok() const { return cairo_surface_status(s_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s_); }
  int height() const { return cairo_image_surface_get_height(s_); }

  Pixel At(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(s_) + y * cairo_image_surface_get_stride(s_);
    std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[x];
    Pixel p{static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
            static_cast<int>(v & 0xFF), static_cast<int>(v >> 24)};
    if (p.a != 0) {  // undo the premultiplication
      p.r = (p.r * 255 + p.a / 2) / p.a;
      p.g = (p.g * 255 + p.a / 2) / p.a;
      p.b = (p.b * 255 + p.a / 2) / p.a;
    }
    return p;
  }

  // Width of the run of pixels on row y, from x = 0, that match pred.
  template <typename Pred>
  int RunFromLeft(int y, Pred pred) const {
    int x = 0;
    while (x < width() && pred(At(x, y))) ++x;
    return x;
  }

 private:
  cairo_surface_t* s_;
};

}  // namespace tarvosel::overlay::testing
