/*
 * Puts the probe on Win32: Setup registers a window class under the given name and creates a
 * window, TryAdd asks the shell to add an icon owned by that window and removes it once accepted,
 * and Teardown undoes Setup. The window procedure only forwards to the default handler. The
 * destructor calls Teardown, so a probe that was set up releases its window and class.
 */
#include <windows.h>
#include <shellapi.h>

#include "internal/trayrelay/platform/probe.h"
#include "internal/trayrelay/platform/sys.h"

namespace tarvosel::trayrelay {

namespace {

LRESULT CALLBACK probeWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// A window that is never shown and whose messages are not pumped: it only
// owns the test icon.
class win32Probe final : public notifyProbe {
 public:
  explicit win32Probe(std::string className) : className_(std::move(className)) {}
  ~win32Probe() override { Teardown(); }

  bool Setup() override {
    instance_ = GetModuleHandleW(nullptr);
    // A name that fails conversion returns before anything is registered.
    auto name = ToUTF16(className_);
    if (!name) return false;
    name_ = std::move(*name);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = probeWndProc;
    wc.hInstance = instance_;
    wc.lpszClassName = cls();
    if (RegisterClassExW(&wc) == 0) return false;
    // Set only after registration succeeds, so Teardown unregisters only a class this probe
    // registered.
    registered_ = true;
    hwnd_ = CreateWindowExW(0, cls(), nullptr, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, nullptr, nullptr, instance_, nullptr);
    if (hwnd_ == nullptr) {
      // A window that could not be created still leaves the class registered, so it is
      // unregistered before failing.
      Teardown();
      return false;
    }
    return true;
  }

  bool TryAdd() override {
    // The record as the system declares it, with its own size.
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    // The window and uID 1 together name the icon, so the delete removes the one just added.
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE;
    nid.uCallbackMessage = WM_USER + 1;
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) return false;
    // The delete's result is not checked; the answer reflects the add alone.
    Shell_NotifyIconW(NIM_DELETE, &nid);
    return true;
  }

  // Each step resets its field, so a second call, such as the destructor's after an explicit
  // Teardown, does nothing.
  void Teardown() override {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
    hwnd_ = nullptr;
    if (registered_) UnregisterClassW(cls(), instance_);
    registered_ = false;
  }

 private:
  // Points into name_, so it stays valid only while name_ is unchanged.
  const wchar_t* cls() const { return WideCStr(name_); }
  std::string className_;
  std::u16string name_;
  HINSTANCE instance_ = nullptr;
  bool registered_ = false;
  HWND hwnd_ = nullptr;
};

}  // namespace

std::unique_ptr<notifyProbe> NewPlatformProbe(const std::string& className) {
  return std::make_unique<win32Probe>(className);
}

}  // namespace tarvosel::trayrelay
