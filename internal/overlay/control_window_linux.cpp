// The Linux stand-in of the control window: the renderer's control socket,
// addressed by the renderer's pid.
#include "internal/overlay/control_socket_linux.h"
#include "internal/overlay/control_window.h"

namespace tarvosel::overlay {
namespace {

class SocketControlWindows final : public ControlWindows {
 public:
  WindowHandle Find(std::uint32_t pid) override { return ControlSocketServedBy(pid) ? pid : 0; }

  base::Result<bool> SendCopyData(WindowHandle window, std::uint64_t data_id, base::ByteSpan data,
                                  std::chrono::milliseconds timeout) override {
    return SendControlData(static_cast<std::uint32_t>(window), data_id, data, timeout);
  }

  void PostClose(WindowHandle window) override {
    PostControlClose(static_cast<std::uint32_t>(window));
  }
};

}  // namespace

ControlWindows& SystemControlWindows() {
  static SocketControlWindows* windows = new SocketControlWindows();
  return *windows;
}

}  // namespace tarvosel::overlay
