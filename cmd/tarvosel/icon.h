// The tray icon: assets/icon/tarvosel.ico (16, 32 and 48 px, PNG-compressed,
// 32 bits per pixel; made by assets/icon/make-icon.py), compiled in.
#pragma once

#include <cstdint>
#include <span>

namespace tarvosel::app {

std::span<const std::uint8_t> iconICO();

}  // namespace tarvosel::app
