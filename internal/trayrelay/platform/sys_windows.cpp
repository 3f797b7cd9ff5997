/*
 * Turns Win32 error codes into errors with the system's message text, and reports that Windows has
 * no per-user settings folder here.
 */
#include <windows.h>

#include "internal/base/format.h"
#include "internal/trayrelay/platform/sys.h"

namespace tarvosel::trayrelay {

base::Error SystemError(std::string_view call, std::uint32_t code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) {
    text = base::FromWide(buf, n);
    LocalFree(buf);
    // System messages end in a line break; trimming keeps "call: text" on one line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  // A code with no system text still yields a message, with its number.
  if (text.empty()) text = base::Sprintf("Windows error %d", code);
  return base::Errorf("%s: %s", call, text);
}

base::Error LastSystemError(std::string_view call) {
  return SystemError(call, static_cast<std::uint32_t>(GetLastError()));
}

base::Result<std::string> UserConfigDir() {
  return base::Fail(base::Error::New("no per-user configuration folder on Windows"));
}

}  // namespace tarvosel::trayrelay
