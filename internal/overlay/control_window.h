// The renderer's control window seen from the controller: find the one the
// child owns, hand it a frame, ask it to close. Windows: EnumWindows for a
// window of class "tarvoselOverlayControl", WM_COPYDATA with
// SendMessageTimeoutW, PostMessageW(WM_CLOSE). Linux stand-in: the control
// socket of control_socket_linux.h.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace tarvosel::overlay {

// A window handle (HWND) on Windows, the renderer's pid on Linux; 0 is none.
using WindowHandle = std::uintptr_t;

class ControlWindows {
 public:
  virtual ~ControlWindows() = default;
  // The control window owned by process pid, or 0 (findControlWindow).
  virtual WindowHandle Find(std::uint32_t pid) = 0;
  // One copy-data message with identifier data_id, waiting at most timeout
  // for the answer: true when the window accepted it, false when it refused
  // it, or the failure of the send itself.
  virtual base::Result<bool> SendCopyData(WindowHandle window, std::uint64_t data_id,
                                          base::ByteSpan data,
                                          std::chrono::milliseconds timeout) = 0;
  // Asks the window to close without waiting (WM_CLOSE); the result is not
  // looked at.
  virtual void PostClose(WindowHandle window) = 0;
};

// The control windows of this platform.
ControlWindows& SystemControlWindows();

// Hands one frame to the window: "empty frame" for no bytes, "renderer
// rejected scene" when the renderer answers FALSE, or the send's failure.
base::Status sendFrame(ControlWindows& windows, WindowHandle window, base::ByteSpan frame,
                       std::chrono::milliseconds timeout);

}  // namespace tarvosel::overlay
