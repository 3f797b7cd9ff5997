/*
 * Runs the renderer process: it opens the parent process for waiting and registers the control and
 * overlay window classes. It then builds the graphics devices and surfaces through Rebuild,
 * creates the hidden control window and pumps messages until a quit arrives. WindowProc sends
 * every window's messages through the static instance_ pointer to Handle. Handle passes frames,
 * timer ticks, display changes and the private render and rebuild messages to AppState. AppState
 * calls back through the AppHost methods, which post messages, set timers or record an exit code
 * on the control window. Cleanup, run by the destructor, removes surfaces before devices, then the
 * control window and the parent handle.
 */
#include "renderer/app_windows.h"

#include <utility>

#include "renderer/process.h"

namespace tarvosel::overlay {

App* App::instance_ = nullptr;

// Releases the composition visual, target and swap chain before the window they were made for is
// destroyed.
MonitorSurface::~MonitorSurface() {
  visual.Reset();
  composition_target.Reset();
  swap_chain.Reset();
  if (window != nullptr) DestroyWindow(window);
}

App::App(std::uint32_t parent_pid)
    : parent_pid_(parent_pid), state_(log_, *this), start_time_(std::chrono::steady_clock::now()) {}

App::~App() { Cleanup(); }

// Posting defers the render until the message loop reaches it, behind whatever is already queued,
// instead of drawing inside the caller.
void App::PostRender() { PostMessageW(control_window_, kRenderMessage, 0, 0); }

void App::PostRebuild() { PostMessageW(control_window_, kRebuildMessage, 0, 0); }

void App::SetCursorTimer(bool running) {
  if (running) {
    // A 16 ms period gives about 60 cursor ticks a second; calling SetTimer again with the same ID
    // replaces the timer rather than adding one.
    SetTimer(control_window_, kCursorTimer, 16, nullptr);
  } else {
    KillTimer(control_window_, kCursorTimer);
  }
}

void App::DestroyControlWindow() {
  if (control_window_ != nullptr) DestroyWindow(control_window_);
}

namespace {

bool RegisterWindowClass(HINSTANCE module, const wchar_t* name, HCURSOR cursor) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = App::WindowProc;
  wc.hInstance = module;
  wc.hCursor = cursor;
  wc.lpszClassName = name;
  // A class that is already registered counts as success, so registering it a second time in one
  // process does not fail the run.
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

int App::Run(HINSTANCE module) {
  module_ = module;
  log_.OpenBeside(ExecutablePath());
  instance_ = this;
  log_.Write("renderer starting");

  // SYNCHRONIZE is the only right needed, since the handle is only ever waited on by the
  // parent-check timer.
  parent_process_ = OpenProcess(SYNCHRONIZE, FALSE, parent_pid_);
  if (parent_process_ == nullptr) {
    log_.Write("could not open parent process");
    return kExitParentUnavailable;
  }
  if (!RegisterWindowClass(module_, kControlClass, nullptr) ||
      !RegisterWindowClass(module_, kOverlayClass, LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)))) {
    return kExitRegisterClass;
  }
  // The devices and surfaces come first: the tray program sends its first
  // frame as soon as it finds the control window, with a 250 ms limit, and
  // creating devices can take longer than that. Its 5 s search for the
  // window covers the wait instead.
  if (!Rebuild()) return kExitGraphics;

  control_window_ = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, kControlClass, L"",
                                    WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, module_, nullptr);
  if (control_window_ == nullptr) {
    log_.Write("could not create control window");
    return kExitControlWindow;
  }
  // The parent is polled every 500 ms with a zero-timeout wait; no thread blocks on it.
  SetTimer(control_window_, kParentCheckTimer, 500, nullptr);
  state_.OnControlWindowCreated();

  MSG msg{};
  int code = kExitNormal;
  for (;;) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      // WM_QUIT carries the code given to PostQuitMessage, which is 0 when the control window is
      // destroyed.
      code = static_cast<int>(static_cast<std::uint32_t>(msg.wParam));
      break;
    }
    // GetMessageW returns -1 on failure, which must not be treated as a message.
    if (got == -1) {
      code = kExitMessageLoop;
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  log_.Write("renderer exiting");
  // A code stored through SetExitCode takes precedence; the default of -1 means none was set.
  return exit_code_ >= 0 ? exit_code_ : code;
}

// Handles are nulled after release, so a second Cleanup does nothing. instance_ is cleared only
// after the windows are gone, so their WM_DESTROY still reaches Handle.
void App::Cleanup() {
  DestroySurfaces();
  ReleaseGraphics();
  if (control_window_ != nullptr) DestroyWindow(control_window_);
  control_window_ = nullptr;
  if (parent_process_ != nullptr) CloseHandle(parent_process_);
  parent_process_ = nullptr;
  instance_ = nullptr;
  log_.Close();
}

LRESULT CALLBACK App::WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // Messages that arrive before Run sets instance_ or after Cleanup clears it get default
  // handling.
  if (instance_ == nullptr) return DefWindowProcW(hwnd, msg, wparam, lparam);
  return instance_->Handle(hwnd, msg, wparam, lparam);
}

LRESULT App::Handle(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // The overlay windows and the control window share this procedure; only the control window may
  // end the run or accept frames.
  const bool control = hwnd == control_window_ && hwnd != nullptr;
  switch (msg) {
    case WM_DESTROY:
      if (control) {
        control_window_ = nullptr;
        PostQuitMessage(0);
      }
      return 0;
    case WM_CLOSE:
      // Overlay windows belong to their surfaces and go only with them; a
      // stray WM_CLOSE must not leave a surface holding a destroyed window.
      if (control) DestroyWindow(hwnd);
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_COPYDATA: {
      // WM_COPYDATA sent to an overlay window gets default handling.
      if (!control) break;
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      if (cds == nullptr) return FALSE;
      // The TRUE or FALSE result becomes the sender's reply, telling the tray program whether the
      // frame was accepted.
      return state_.OnCopyData(true, static_cast<std::uint64_t>(cds->dwData), cds->lpData,
                               cds->cbData)
                 ? TRUE
                 : FALSE;
    }
    case WM_DISPLAYCHANGE:
    case WM_DPICHANGED:
      state_.RequestRebuild();
      return 0;
    case WM_NCHITTEST:
      // Every hit test answers HTTRANSPARENT, so the overlay windows do not claim the pointer.
      return HTTRANSPARENT;
    case WM_TIMER:
      if (wparam == kParentCheckTimer) {
        // A zero timeout makes this a poll; WAIT_OBJECT_0 means the parent process has ended.
        state_.OnParentCheck(WaitForSingleObject(parent_process_, 0) == WAIT_OBJECT_0);
      } else if (wparam == kCursorTimer) {
        state_.OnCursorTick();
      }
      return 0;
    case kRenderMessage:
      state_.OnRenderMessage();
      return 0;
    case kRebuildMessage:
      state_.OnRebuildMessage();
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace tarvosel::overlay

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR command_line, int) {
  using namespace tarvosel::overlay;
  // Set before any window exists, so coordinates are physical pixels and WM_DPICHANGED is
  // delivered per monitor.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // The command line after the program name.
  std::uint32_t parent_pid =
      ParseParentPid(std::wstring_view(command_line != nullptr ? command_line : L""));
  // A zero result means no usable parent ID, so the run ends before any log is opened.
  if (parent_pid == 0) return kExitNoParent;
  App app(parent_pid);
  return app.Run(instance);
}
