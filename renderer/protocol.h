// Reader of the scene frames the tray program sends in WM_COPYDATA (or over
// the Linux stand-in's socket). Everything here is outside input: a frame is
// held to every rule of the format before any of it is drawn.
#pragma once

#include <cstddef>
#include <string>

#include "internal/overlay/frame_layout.h"

namespace tarvosel::overlay {

// Decodes the size bytes at data (which may be null) into scene. On success
// error is empty; on failure error names the first rule the frame broke and
// scene holds only what was read before it, for the caller to throw away.
// Both outputs are reset first, so they can be reused from call to call.
bool DecodeScene(const void* data, std::size_t size, decoded::Scene& scene, std::string& error);

}  // namespace tarvosel::overlay
