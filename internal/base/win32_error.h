// Turns a Win32, Winsock or HRESULT failure into an Error that names the call
// that failed ("WSARecvFrom: <system text>"), with the system's own text in
// UTF-8. Windows build only (implemented in win32_error_windows.cpp); the
// header itself stays free of platform headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarvosel::base {

// The system's message for a Win32 or Winsock error code (GetLastError,
// WSAGetLastError), without the trailing line break; "error <n>" when the
// system has none.
std::string Win32ErrorText(std::uint32_t code);
// The same message, US English first and then the system's own language;
// empty when the system has none, for callers with their own fallback.
std::string Win32SystemText(std::uint32_t code);
// "<op>: <text>"
Error Win32Error(std::string_view op, std::uint32_t code);
// "<op>: <text> (0x8007...)" for a failed HRESULT.
Error HResultError(std::string_view op, std::int32_t hr);

}  // namespace tarvosel::base
