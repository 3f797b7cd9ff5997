// Small helpers the platform seams of the tray program share: UTF-16 text
// for the Win32 calls, system error codes as errors, and the per-user
// configuration folder of the Linux stand-ins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/utf16.h"

namespace tarvosel::trayrelay {

// The UTF-16 text of the Win32 calls (base's).
using base::FromUTF16;
using base::ToUTF16;
#ifdef _WIN32
using base::WideCStr;
#endif

// The system's own text for an error code (Win32 codes on Windows, errno on
// Linux), naming the failed call: "CredReadW: Access is denied.".
base::Error SystemError(std::string_view call, std::uint32_t code);
// The same for the calling thread's last error (GetLastError or errno).
base::Error LastSystemError(std::string_view call);

// The folder of this program's per-user settings on Linux:
// $XDG_CONFIG_HOME/tarvosel, else $HOME/.config/tarvosel. base::UserConfigDir
// on Linux, which also holds the renderer's control sockets when
// $XDG_RUNTIME_DIR is not set.
base::Result<std::string> UserConfigDir();

}  // namespace tarvosel::trayrelay
