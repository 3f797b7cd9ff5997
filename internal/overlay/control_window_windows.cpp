// The renderer's control window on Windows: a walk over the top-level
// windows for the one of class "tarvoselOverlayControl" that the child owns,
// WM_COPYDATA with a 250 ms limit, and WM_CLOSE. user32 is linked directly;
// it is one of the system's known libraries and always comes from the
// system directory.
#include <windows.h>

#include <cwchar>
#include <iterator>

#include "internal/base/win32_error.h"
#include "internal/overlay/control_window.h"
#include "internal/overlay/frame_layout.h"

namespace tarvosel::overlay {
namespace {

constexpr int kClassLen = static_cast<int>(std::size(kControlClass)) - 1;

// The walk's own parameter carries what it looks for and where the result
// goes, so a walk leaves nothing behind.
struct Search {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK visitWindow(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner != search->pid) return TRUE;
  wchar_t name[128];
  int n = GetClassNameW(hwnd, name, 128);
  if (n == 0) return TRUE;
  if (n == kClassLen && std::wmemcmp(name, kControlClass, kClassLen) == 0) {
    search->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

class Win32ControlWindows final : public ControlWindows {
 public:
  WindowHandle Find(std::uint32_t pid) override {
    Search search{pid, nullptr};
    EnumWindows(visitWindow, reinterpret_cast<LPARAM>(&search));
    return reinterpret_cast<WindowHandle>(search.found);
  }

  base::Result<bool> SendCopyData(WindowHandle window, std::uint64_t data_id, base::ByteSpan data,
                                  std::chrono::milliseconds timeout) override {
    // The renderer copies the bytes before it answers; they stay untouched
    // here until the call returns.
    COPYDATASTRUCT cds{};
    cds.dwData = static_cast<ULONG_PTR>(data_id);
    cds.cbData = static_cast<DWORD>(data.size());
    cds.lpData = const_cast<std::uint8_t*>(data.data());
    DWORD_PTR accepted = 0;
    SetLastError(0);
    LRESULT ok = SendMessageTimeoutW(reinterpret_cast<HWND>(window), WM_COPYDATA, 0,
                                     reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK | SMTO_ABORTIFHUNG,
                                     static_cast<UINT>(timeout.count()), &accepted);
    if (ok != 0) return accepted != 0;
    DWORD err = GetLastError();
    if (err != 0) return base::Fail(base::Error::New(base::Win32ErrorText(err)));
    return base::Fail(base::Error::New("renderer send timed out or failed"));
  }

  void PostClose(WindowHandle window) override {
    PostMessageW(reinterpret_cast<HWND>(window), WM_CLOSE, 0, 0);
  }
};

}  // namespace

ControlWindows& SystemControlWindows() {
  static Win32ControlWindows* windows = new Win32ControlWindows();
  return *windows;
}

}  // namespace tarvosel::overlay
