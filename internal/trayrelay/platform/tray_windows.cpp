// The Windows tray: a hidden window that owns one notification-area icon and
// shows the popup menu built from the item model at each click.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/trayrelay/platform/sys.h"
#include "internal/trayrelay/platform/tray.h"

namespace tarvosel::trayrelay {

namespace {

// Registered by Run before the hidden window is made and unregistered once its message loop ends.
constexpr wchar_t kWindowClass[] = L"tarvoselTrayWindow";
// Private messages, all in the WM_APP range: the shell's notifications about the icon, a Quit
// asked from another thread, and an icon or tooltip change to apply on the window's thread.
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kQuitMessage = WM_APP + 2;
constexpr UINT kUpdateMessage = WM_APP + 3;  // wParam: the NIF_ flag to apply
constexpr UINT kIconID = 1;
// Menu entry i gets command ID kFirstItemID + i, so the third entry (i = 2) answers as ID 3; click
// undoes the mapping.
constexpr UINT kFirstItemID = 1;

// A string that ToUTF16 refuses becomes empty, so such a title or tooltip shows blank rather than
// failing.
std::wstring wide(std::string_view s) {
  auto u = ToUTF16(s);
  if (!u) return L"";
  return std::wstring(reinterpret_cast<const wchar_t*>(u->data()), u->size());
}

// The ICO file's image that suits the small-icon size best (else the first),
// made into an icon; PNG-compressed images included.
HICON iconFromICO(base::ByteSpan ico) {
  // Little-endian reads; the caller checks the bounds before each use.
  auto u16 = [&](std::size_t off) { return static_cast<unsigned>(ico[off] | ico[off + 1] << 8); };
  auto u32 = [&](std::size_t off) {
    return static_cast<std::size_t>(ico[off] | ico[off + 1] << 8 | ico[off + 2] << 16 |
                                    static_cast<std::uint32_t>(ico[off + 3]) << 24);
  };
  // The 6-byte header must have its reserved word 0 and its type 1, the value for icons.
  if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return nullptr;
  std::size_t count = u16(4);
  // Each image has a 16-byte directory entry after the header; three images need at least 54
  // bytes.
  if (ico.size() < 6 + 16 * count) return nullptr;
  int want = GetSystemMetrics(SM_CXSMICON);
  std::size_t pick = count;
  for (std::size_t i = 0; i < count; ++i) {
    // A width byte of 0 stands for 256 pixels.
    int w = ico[6 + 16 * i] == 0 ? 256 : ico[6 + 16 * i];
    // The first entry is kept as the fallback and replaced by the first exact width match; with
    // widths 32, 16, 48 and a wanted 16, pick ends at 1.
    if (pick == count || w == want) pick = i;
    if (w == want) break;
  }
  // Only an empty directory leaves pick unset.
  if (pick == count) return nullptr;
  std::size_t e = 6 + 16 * pick;
  std::size_t size = u32(e + 8), off = u32(e + 12);
  // Written as size > ico.size() - off so the sum off + size cannot overflow.
  if (off > ico.size() || size > ico.size() - off || size == 0) return nullptr;
  return CreateIconFromResourceEx(const_cast<BYTE*>(ico.data() + off), static_cast<DWORD>(size),
                                  TRUE, 0x00030000, want, want, LR_DEFAULTCOLOR);
}

class win32Tray;

// Its state is written by the program's threads and read by the window thread when the menu is
// built; mu_ guards the title, the disabled mark and the click handler.
class win32Item final : public trayMenuItem {
 public:
  win32Item(std::string title, bool checkbox, bool checked)
      : checkbox_(checkbox), title_(std::move(title)), checked_(checked) {}
  void Disable() override {
    std::lock_guard lk(mu_);
    disabled_ = true;
  }
  void SetTitle(std::string_view t) override {
    std::lock_guard lk(mu_);
    title_ = t;
  }
  bool Checked() const override { return checked_.load(); }
  // Only the stored mark changes; the menu shows it the next time it is built.
  void Check() override { checked_ = true; }
  void Uncheck() override { checked_ = false; }
  void OnClick(std::function<bool()> fn) override {
    std::lock_guard lk(mu_);
    click_ = std::move(fn);
  }
  // Whether the program took the click does not matter here: a menu click
  // it was too busy for is gone, as the tray's contract allows.
  void Click() {
    std::function<bool()> fn;
    {
      std::lock_guard lk(mu_);
      if (disabled_) return;
      fn = click_;
    }
    if (fn) (void)fn();
  }
  // Called by showMenu with the tray's mu_ held, so mu_ here is always taken second.
  void AppendTo(HMENU menu, UINT id) {
    std::lock_guard lk(mu_);
    UINT flags = MF_STRING;
    if (disabled_) flags |= MF_GRAYED;
    if (checkbox_ && checked_) flags |= MF_CHECKED;
    AppendMenuW(menu, flags, id, wide(title_).c_str());
  }

 private:
  const bool checkbox_;
  std::mutex mu_;
  std::string title_;
  std::atomic<bool> checked_;
  bool disabled_ = false;
  std::function<bool()> click_;
};

// The window thread owns the icon and the menu; other threads change only guarded state and post
// messages to it.
class win32Tray final : public trayFacility {
 public:
  ~win32Tray() override {
    if (icon_ != nullptr) DestroyIcon(icon_);
  }

  // onReady_ is stored before the window exists because addIcon, called below, may start it.
  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    onReady_ = std::move(onReady);
    {
      std::lock_guard lk(mu_);
      onExit_ = std::move(onExit);
    }
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = wndProc;
    wc.hInstance = inst;
    wc.lpszClassName = kWindowClass;
    // An already registered class is fine; another failure is only logged, and CreateWindowExW
    // then fails and returns.
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      base::Logf("tray: %v", LastSystemError("RegisterClassExW"));
    }
    // The shell broadcasts this message when it restarts, and handle then adds the icon again; 0
    // means it could not be registered.
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    // Passing this lets wndProc tie the window to the tray at WM_NCCREATE.
    HWND hwnd = CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                inst, this);
    if (hwnd == nullptr) {
      base::Logf("tray: %v", LastSystemError("CreateWindowExW"));
      return;
    }
    // The program runs elevated; the shell's restart notice comes from a
    // lower integrity level and would be filtered out.
    if (taskbarCreated_ != 0 &&
        !ChangeWindowMessageFilterEx(hwnd, taskbarCreated_, MSGFLT_ALLOW, nullptr)) {
      base::Logf("tray: %v", LastSystemError("ChangeWindowMessageFilterEx"));
    }
    addIcon();
    MSG msg;
    for (;;) {
      BOOL r = GetMessageW(&msg, nullptr, 0, 0);
      // 0 comes after PostQuitMessage, sent from WM_DESTROY.
      if (r == 0) break;
      if (r == -1) {
        base::Logf("tray: %v", LastSystemError("GetMessageW"));
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // onReady runs on its own thread, joined here so Run never leaves it running.
    if (ready_.joinable()) ready_.join();
    UnregisterClassW(kWindowClass, inst);
  }

  // The icon is built on the caller's thread; only the swap happens under mu_, and the shell
  // learns of it on the window's thread.
  void SetIcon(base::ByteSpan ico) override {
    HICON icon = iconFromICO(ico);
    if (icon == nullptr) {
      base::Logf("tray: set icon: %v", LastSystemError("CreateIconFromResourceEx"));
      return;
    }
    std::lock_guard lk(mu_);
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = icon;
    post(kUpdateMessage, NIF_ICON);
  }

  void SetTooltip(std::string_view text) override {
    std::lock_guard lk(mu_);
    tip_ = wide(text);
    post(kUpdateMessage, NIF_TIP);
  }

  // The key and tooltip are not used on this platform.
  std::shared_ptr<trayMenuItem> AddItem(std::string_view, std::string_view title,
                                        std::string_view) override {
    return add(std::make_shared<win32Item>(std::string(title), false, false));
  }
  std::shared_ptr<trayMenuItem> AddCheckbox(std::string_view, std::string_view title,
                                            std::string_view, bool checked) override {
    return add(std::make_shared<win32Item>(std::string(title), true, checked));
  }
  // A null entry stands for a separator in showMenu and is skipped by click.
  void AddSeparator() override { add(nullptr); }

  // The icon goes with the window, on the window's thread.
  void Quit() override {
    post(kQuitMessage, 0);
    // onExit runs right away on the caller's thread, while the window goes later on its own;
    // callExit makes sure it runs once.
    callExit();
  }

 private:
  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Messages that come before WM_NCCREATE find no tray and go to DefWindowProcW.
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<win32Tray*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      self->hwnd_ = hwnd;
    }
    auto* self = reinterpret_cast<win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      LRESULT result = 0;
      if (self->handle(msg, wp, lp, &result)) return result;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  bool handle(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    // The check for 0 keeps WM_NULL, which showMenu posts, from being taken for a shell restart.
    if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
      {
        std::lock_guard lk(mu_);
        added_ = false;
      }
      addIcon();
      return true;
    }
    switch (msg) {
      case kIconMessage:
        // Without a version set on the icon, the low word of lp carries the mouse message.
        if (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_RBUTTONUP) showMenu();
        return true;
      case WM_COMMAND:
        // A high word of 0 marks a menu command; 1 would be an accelerator.
        if (HIWORD(wp) == 0) click(LOWORD(wp));
        return true;
      case kQuitMessage:
        DestroyWindow(hwnd_);
        return true;
      case kUpdateMessage: {
        std::lock_guard lk(mu_);
        // wp is always NIF_ICON or NIF_TIP, as posted by SetIcon and SetTooltip.
        modify(static_cast<UINT>(wp), wp == NIF_ICON ? "set icon" : "set tooltip");
        return true;
      }
      case WM_ENDSESSION:
        // wp is nonzero only when the session is really ending, so onExit runs before the process
        // may be stopped.
        if (wp) callExit();
        *result = 0;
        return true;
      case WM_DESTROY: {
        {
          std::lock_guard lk(mu_);
          removeIcon();
          // A handle can be reused once the window is gone; later updates
          // and a late Quit go nowhere.
          hwnd_ = nullptr;
        }
        callExit();
        // Ends Run's GetMessageW loop.
        PostQuitMessage(0);
        return true;
      }
      default:
        return false;
    }
  }

  // Every change of the icon is made on the window's thread: the shell talks
  // back to the window that owns the icon, and Wine's shell waits seconds
  // for a call from any other thread.
  void post(UINT msg, WPARAM wp) {
    // hwnd_ is read once, so a window destroyed meanwhile is not read twice.
    if (HWND hwnd = hwnd_; hwnd != nullptr) PostMessageW(hwnd, msg, wp, 0);
  }

  // Called with mu_ held.
  NOTIFYICONDATAW record(UINT flags) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconID;
    nid.uFlags = flags;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = icon_;
    // The caller cuts at a character boundary; the copy keeps within the
    // record and its terminator whatever it is given.
    std::size_t n = tip_.size() < kTooltipMaxUnits ? tip_.size() : kTooltipMaxUnits;
    std::memcpy(nid.szTip, tip_.data(), n * sizeof(wchar_t));
    nid.szTip[n] = L'\0';
    return nid;
  }

  void modify(UINT flag, std::string_view what) {
    if (!added_) return;  // shown with the icon when it is added
    auto nid = record(flag);
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) {
      base::Logf("tray: %s: %v", what, LastSystemError("Shell_NotifyIconW"));
    }
  }

  // On failure added_ stays false, so modify does nothing until a shell restart brings the icon
  // back here.
  void addIcon() {
    bool first = false;
    {
      std::lock_guard lk(mu_);
      auto nid = record(NIF_MESSAGE | NIF_TIP | (icon_ != nullptr ? NIF_ICON : 0));
      if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
        base::Logf("tray: add icon: %v", LastSystemError("Shell_NotifyIconW"));
        return;
      }
      added_ = true;
      // readyStarted_ makes onReady start only on the first successful add, never on re-adds after
      // a shell restart.
      first = !readyStarted_;
      readyStarted_ = true;
    }
    // The thread starts outside mu_, so onReady can call back into the tray without deadlocking.
    if (first && onReady_) ready_ = std::thread(onReady_);
  }

  void removeIcon() {
    if (!added_) return;
    auto nid = record(0);
    Shell_NotifyIconW(NIM_DELETE, &nid);
    added_ = false;
  }

  // The exchange leaves onExit_ empty, so of Quit, WM_ENDSESSION and WM_DESTROY only the first
  // runs it.
  void callExit() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      fn = std::exchange(onExit_, nullptr);
    }
    if (fn) fn();
  }

  std::shared_ptr<trayMenuItem> add(std::shared_ptr<win32Item> item) {
    std::lock_guard lk(mu_);
    items_.push_back(item);
    return item;
  }

  // The menu is built fresh from items_ on every click, so titles, marks and disabled items are
  // always current.
  void showMenu() {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) {
      base::Logf("tray: %v", LastSystemError("CreatePopupMenu"));
      return;
    }
    {
      std::lock_guard lk(mu_);
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i]) {
          items_[i]->AppendTo(menu, kFirstItemID + static_cast<UINT>(i));
        } else {
          AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        }
      }
    }
    POINT pt{};
    GetCursorPos(&pt);
    // Without the foreground the menu would not close when the user clicks
    // elsewhere.
    SetForegroundWindow(hwnd_);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, hwnd_, nullptr);
    // Posting WM_NULL after TrackPopupMenu is the usual companion of SetForegroundWindow for
    // notification-area menus.
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  void click(UINT id) {
    std::shared_ptr<win32Item> item;
    {
      std::lock_guard lk(mu_);
      // Unsigned, so an id below kFirstItemID would wrap; the check beside it rejects it first.
      std::size_t i = id - kFirstItemID;
      if (id < kFirstItemID || i >= items_.size()) return;
      item = items_[i];
    }
    if (item) item->Click();
  }

  std::mutex mu_;
  // Atomic because post reads it from the program's threads while the window thread sets and
  // clears it.
  std::atomic<HWND> hwnd_ = nullptr;
  UINT taskbarCreated_ = 0;
  HICON icon_ = nullptr;
  std::wstring tip_;
  // True only while the shell holds the icon; guarded by mu_.
  bool added_ = false;
  bool readyStarted_ = false;
  std::vector<std::shared_ptr<win32Item>> items_;
  std::function<void()> onReady_;
  std::function<void()> onExit_;
  std::thread ready_;
};

}  // namespace

std::unique_ptr<trayFacility> NewPlatformTray() { return std::make_unique<win32Tray>(); }

}  // namespace tarvosel::trayrelay
