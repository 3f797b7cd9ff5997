// Small helpers the platform seams of the tray program share: UTF-16 text
// for the Win32 calls, system error codes as errors, and the per-user
// configuration folder of the Linux stand-ins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarvosel::trayrelay {

// UTF-16 of s for a NUL-terminated system string; invalid UTF-8 becomes
// U+FFFD. A NUL inside s cannot pass through such a string and is an error
// ("invalid argument: text contains NUL").
base::Result<std::u16string> ToUTF16(std::string_view s);
// UTF-8 of s; unpaired surrogates become U+FFFD.
std::string FromUTF16(std::u16string_view s);
#ifdef _WIN32
// s as the wide string the W calls take: there a wchar_t is one UTF-16 unit.
inline const wchar_t* WideCStr(const std::u16string& s) {
  return reinterpret_cast<const wchar_t*>(s.c_str());
}
#endif

// The system's own text for an error code (Win32 codes on Windows, errno on
// Linux), naming the failed call: "CredReadW: Access is denied.".
base::Error SystemError(std::string_view call, std::uint32_t code);
// The same for the calling thread's last error (GetLastError or errno).
base::Error LastSystemError(std::string_view call);

// The folder of this program's per-user settings on Linux:
// $XDG_CONFIG_HOME/tarvosel, else $HOME/.config/tarvosel.
base::Result<std::string> UserConfigDir();

}  // namespace tarvosel::trayrelay
