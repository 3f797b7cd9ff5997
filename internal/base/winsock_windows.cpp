/*
 * Starts Winsock 2.2 at most once per process and wraps Winsock error codes in the shared Win32
 * error form.
 */
#include "internal/base/winsock_windows.h"

#include <cstdint>

#include "internal/base/win32_error.h"

namespace tarvosel::base {

Status EnsureWinsock() {
  // The static lambda runs only on the first call, so a failed startup is reported again on every
  // later call and never retried.
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return Fail(Win32Error("WSAStartup", static_cast<std::uint32_t>(rc)));
  return {};
}

Error WsaError(const char* op, int err) { return Win32Error(op, static_cast<std::uint32_t>(err)); }

}  // namespace tarvosel::base
