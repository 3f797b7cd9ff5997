// Winsock pieces shared by the Windows TCP and UDP sockets. Included only
// by *_windows.cpp files, so it may name Winsock types.
#pragma once

#include <winsock2.h>

#include "internal/base/error.h"
#include "internal/base/unique_handle.h"

namespace tarvosel::base {

struct SocketTraits {
  using Handle = SOCKET;
  static SOCKET Invalid() { return INVALID_SOCKET; }
  static void Close(SOCKET s) { ::closesocket(s); }
};
using UniqueSocket = UniqueHandle<SocketTraits>;

// Starts Winsock once for the process; it is never cleaned up (sockets may
// be in use until the very end, and process exit releases it anyway).
Status EnsureWinsock();

// "<op>: <system text>" for a Winsock error code, by default the calling
// thread's last one.
Error WsaError(const char* op, int err = ::WSAGetLastError());

}  // namespace tarvosel::base
