// A stand-in renderer for the Wine tests: a hidden top-level window of the
// control class that answers WM_COPYDATA with TRUE for a message that carries
// the frame identifier and a frame that begins with the frame magic, FALSE
// otherwise, and ends the process (exit 0) on WM_CLOSE. With "--no-window"
// it creates no window and waits to be terminated; with "--slow" it takes a
// second over each frame.
#include <windows.h>

#include <cwchar>

#include "internal/overlay/frame_layout.h"

using namespace tarvosel::overlay;

namespace {

bool slow = false;

LRESULT CALLBACK controlProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COPYDATA: {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
      if (slow) Sleep(1000);
      const bool ok = cds->dwData == ProtocolMagic && cds->cbData >= HeaderSize &&
                      frame::LoadU32(static_cast<const std::uint8_t*>(cds->lpData)) == ProtocolMagic;
      return ok ? TRUE : FALSE;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wcscmp(argv[argc - 1], L"--no-window") == 0) {
    Sleep(INFINITE);
    return 0;
  }
  slow = argc >= 2 && std::wcscmp(argv[argc - 1], L"--slow") == 0;
  WNDCLASSW wc{};
  wc.lpfnWndProc = controlProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kControlClass;
  if (RegisterClassW(&wc) == 0) return 3;
  // A top-level window (not message-only), never shown: the tray program's
  // walk over the top-level windows must find it.
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              wc.hInstance, nullptr);
  if (hwnd == nullptr) return 4;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
