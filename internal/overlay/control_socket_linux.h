// The Linux stand-in for the renderer's control window. On Windows the tray
// program finds a hidden window of class "tarvoselOverlayControl" owned by
// the renderer and hands it frames in WM_COPYDATA messages; here the renderer
// listens on a Unix socket named after its process id instead:
//
//   $XDG_RUNTIME_DIR/tarvosel-overlay/<pid>.sock   (when XDG_RUNTIME_DIR is set)
//   <config>/overlay/<pid>.sock                    (otherwise)
//
// where <config> is the user's own config folder that the tray's lock,
// registry and key files use ($XDG_CONFIG_HOME/tarvosel, else
// $HOME/.config/tarvosel), so no other user can take the name first as they
// could a fixed name under /tmp. The folder is created with mode 0700 and
// refused when it is not a private folder of the current user. Each message
// is one connection:
//
//   copy data: 'D', dwData (u64 LE), size (u32 LE), size bytes;
//              the server answers one byte, 1 accepted or 0 rejected.
//   close:     'C'; no answer (like a posted WM_CLOSE).
//
// Both ends check who is on the other side with SO_PEERCRED: the server takes
// messages only from its own user, and the client talks only to a socket
// served by the process id it looks for, so another process's renderer is
// never taken for the child's. Linux build only; the header itself needs no
// platform header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace tarvosel::overlay {

// The folder of the control sockets; with create it is made (mode 0700, and
// its missing parents) when missing. Fails when it exists but is not a
// private folder of this user, or when neither XDG_RUNTIME_DIR nor a config
// folder is known.
base::Result<std::string> ControlSocketDir(bool create);
// The path of the control socket of process pid.
base::Result<std::string> ControlSocketPath(std::uint32_t pid);

// ---- Client side (the tray program) -----------------------------------------

// True when a control socket served by process pid takes connections.
bool ControlSocketServedBy(std::uint32_t pid);
// Hands one message to pid's control socket and reads its answer within
// timeout: true accepted, false rejected, or the failure (base::ErrTimeout
// when the time ran out).
base::Result<bool> SendControlData(std::uint32_t pid, std::uint64_t data_id, base::ByteSpan data,
                                   std::chrono::milliseconds timeout);
// Asks pid's renderer to close; best effort, like posting WM_CLOSE.
void PostControlClose(std::uint32_t pid);

// ---- Server side (the renderer) ---------------------------------------------

struct ControlMessage {
  enum class Kind { kCopyData, kClose };
  Kind kind = Kind::kCopyData;
  std::uint64_t data_id = 0;
  base::Bytes data;
};

class ControlSocketServer {
 public:
  // Listens at the control socket path of the calling process.
  static base::Result<std::unique_ptr<ControlSocketServer>> Listen();
  ~ControlSocketServer();  // closes and removes the socket
  ControlSocketServer(const ControlSocketServer&) = delete;
  ControlSocketServer& operator=(const ControlSocketServer&) = delete;

  const std::string& Path() const { return path_; }

  // Waits up to timeout for one message and hands it to handle; a copy-data
  // message is answered with what handle returns (its answer to a close is
  // ignored). True when a message was handled, false when the time ran out
  // or a connection brought nothing usable (another user, a bare probe, a
  // broken or slow sender). A copy-data message above the largest frame is
  // answered "rejected" without reading it, so memory stays bounded.
  base::Result<bool> ServeOne(std::chrono::milliseconds timeout,
                              const std::function<bool(const ControlMessage&)>& handle);

 private:
  ControlSocketServer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace tarvosel::overlay
