// What the offscreen renderers need besides drawing: the one monitor they
// pretend to have (TARVOSEL_OVERLAY_MONITOR, "WIDTHxHEIGHT@DPI") and a PNG
// writer for premultiplied BGRA pixels as Direct2D and Cairo leave them.
#pragma once

#include <cstdint>
#include <string>

namespace tarvosel::overlay {

struct OffscreenMonitor {
  std::int32_t width = 1920, height = 1080;
  std::uint32_t dpi = 96;
};

// The monitor from TARVOSEL_OVERLAY_MONITOR; the default for a missing or
// malformed value.
OffscreenMonitor OffscreenMonitorFromEnv();

// Writes width x height pixels of premultiplied B, G, R, A bytes (rows
// stride bytes apart) as an RGBA PNG with straight alpha. Stored without
// compression: these pictures are for looking at, not for keeping.
bool WritePremultipliedBgraPng(const std::string& path, const std::uint8_t* pixels,
                               std::int32_t width, std::int32_t height, std::size_t stride);

}  // namespace tarvosel::overlay
