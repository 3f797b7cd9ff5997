#include <windows.h>

#include <string>

#include "renderer/log.h"

namespace tarvosel::overlay {

LocalTime NowLocal() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

// The buffer grows until the whole path fits: the renderer may live in a
// folder deeper than 260 characters (the manifest asks for long paths).
std::filesystem::path ExecutablePath() {
  std::wstring buf(260, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tarvosel::overlay
