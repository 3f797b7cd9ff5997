#include <windows.h>

#include <string>

#include "internal/base/format.h"
#include "internal/base/utf16.h"
#include "internal/base/win32_error.h"

namespace tarvosel::base {

namespace {

// The system's text for code in language (0: the system's own choice), in
// UTF-8 and without the trailing line break; empty when there is none.
std::string systemText(std::uint32_t code, DWORD language) {
  wchar_t* wide = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, language, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::string out;
  if (n > 0 && wide) out = FromWide(wide, n);
  if (wide) ::LocalFree(wide);
  // System messages end in ".\r\n"; the line break would split log lines.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

std::string Win32SystemText(std::uint32_t code) {
  // US English first, so that logs read the same everywhere; a system
  // without the English texts gives its own language rather than a number.
  std::string out = systemText(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (out.empty()) out = systemText(code, 0);
  return out;
}

std::string Win32ErrorText(std::uint32_t code) {
  std::string out = Win32SystemText(code);
  if (out.empty()) out = Sprintf("error %d", code);
  return out;
}

Error Win32Error(std::string_view op, std::uint32_t code) {
  return Errorf("%s: %s", op, Win32ErrorText(code));
}

Error HResultError(std::string_view op, std::int32_t hr) {
  return Errorf("%s: %s (0x%08x)", op, Win32ErrorText(static_cast<std::uint32_t>(hr)),
                static_cast<std::uint32_t>(hr));
}

}  // namespace tarvosel::base
