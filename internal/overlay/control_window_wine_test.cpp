// The real Win32 side of the control window and the child process, run
// under Wine: a stand-in renderer (overlay_test_renderer.exe, beside this
// test) creates a hidden window of the control class.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/win32_error.h"
#include "internal/overlay/controller.h"
#include "internal/overlay/target_health_scene.h"
#include "tests/support/log_capture.h"

namespace tarvosel::overlay {
namespace {

using namespace std::chrono_literals;

std::string testRendererPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring exe(buf, n);
  std::wstring path = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"overlay_test_renderer.exe";
  int len = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), len,
                      nullptr, nullptr);
  return out;
}

std::shared_ptr<ChildProcess> startRenderer(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"--parent-pid", std::to_string(OwnProcessID())};
  args.insert(args.end(), extra.begin(), extra.end());
  auto child = SystemProcessLauncher().StartHidden(testRendererPath(), args);
  EXPECT_TRUE(child) << (child ? "" : child.error().Message());
  return child ? *child : nullptr;
}

// The controller searches the same way: the renderer's window appears when
// it appears, so the walk is repeated every 50 ms for at most 5 s.
WindowHandle findWithin5s(std::uint32_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (WindowHandle w = SystemControlWindows().Find(pid); w != 0) return w;
    Sleep(50);
  }
  return 0;
}

// Wine creates windows only with an X display (the Windows test stage runs
// under Xvfb); without one these tests cannot show anything.
bool canCreateWindows() {
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

#define SKIP_WITHOUT_WINDOWS() \
  if (!canCreateWindows()) GTEST_SKIP() << "no display: windows cannot be created here"

const base::Bytes& validFrame() {
  static const base::Bytes frame = *Encode(TargetHealthScene(true, 1500, 2000), 1);
  return frame;
}

TEST(ControlWindowWine, FindsTheChildsWindowAndTalksToIt) {
  SKIP_WITHOUT_WINDOWS();
  auto child = startRenderer();
  ASSERT_TRUE(child);
  WindowHandle window = findWithin5s(child->Pid());
  ASSERT_NE(window, 0u);
  DWORD owner = 0;
  GetWindowThreadProcessId(reinterpret_cast<HWND>(window), &owner);
  EXPECT_EQ(owner, child->Pid());

  auto accepted = SystemControlWindows().SendCopyData(window, ProtocolMagic, validFrame(), 250ms);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_TRUE(*accepted);
  EXPECT_TRUE(sendFrame(SystemControlWindows(), window, validFrame(), 250ms));

  auto refused = SystemControlWindows().SendCopyData(window, 0x1234, validFrame(), 250ms);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_FALSE(*refused);

  SystemControlWindows().PostClose(window);
  EXPECT_TRUE(child->Wait());  // exit code 0
  // The window is gone with its process: the send fails with the system's
  // reason.
  auto gone = sendFrame(SystemControlWindows(), window, validFrame(), 250ms);
  EXPECT_FALSE(gone);
}

TEST(ControlWindowWine, ARendererThatDoesNotAnswerIn250msTimesOut) {
  SKIP_WITHOUT_WINDOWS();
  auto child = startRenderer({"--slow"});
  ASSERT_TRUE(child);
  WindowHandle window = findWithin5s(child->Pid());
  ASSERT_NE(window, 0u);
  auto s = sendFrame(SystemControlWindows(), window, validFrame(), 250ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), base::Win32ErrorText(ERROR_TIMEOUT));
  SystemControlWindows().PostClose(window);
  EXPECT_TRUE(child->Wait());
}

TEST(ControlWindowWine, AWindowOfAnotherProcessIsNeverTaken) {
  SKIP_WITHOUT_WINDOWS();
  // This process owns a window of the control class too, and so does a
  // second renderer; a child without a window must not get either.
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"tarvoselOverlayControl";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND decoy = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                               wc.hInstance, nullptr);
  ASSERT_NE(decoy, nullptr);
  // A class name that only begins with the control class is not it.
  WNDCLASSW longer = wc;
  longer.lpszClassName = L"tarvoselOverlayControlX";
  ASSERT_NE(RegisterClassW(&longer), 0);

  auto with_window = startRenderer();
  auto without = startRenderer({"--no-window"});
  ASSERT_TRUE(with_window && without);
  WindowHandle found = findWithin5s(with_window->Pid());
  ASSERT_NE(found, 0u);
  EXPECT_NE(found, reinterpret_cast<WindowHandle>(decoy));
  EXPECT_EQ(SystemControlWindows().Find(without->Pid()), 0u);
  EXPECT_EQ(SystemControlWindows().Find(OwnProcessID()), reinterpret_cast<WindowHandle>(decoy));

  DestroyWindow(decoy);
  HWND only_longer = CreateWindowExW(0, longer.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                     nullptr, wc.hInstance, nullptr);
  ASSERT_NE(only_longer, nullptr);
  EXPECT_EQ(SystemControlWindows().Find(OwnProcessID()), 0u);
  DestroyWindow(only_longer);

  without->Terminate(1);
  auto ended = without->Wait();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "exit status 1");
  SystemControlWindows().PostClose(found);
  EXPECT_TRUE(with_window->Wait());
}

TEST(ControlWindowWine, ControllerRunsTheRenderer) {
  SKIP_WITHOUT_WINDOWS();
  test::ScopedLogCapture lines;
  Controller controller(testRendererPath(), ControllerEnv{});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  controller.Submit(TargetHealthScene(true, 1500, 2000));
  std::thread run([&, c = ctx] { controller.Run(c); });
  controller.SetEnabled(true);
  EXPECT_TRUE(lines->WaitFor("HUD overlay: connected to renderer pid ", test::LogMatch::Prefix));
  controller.Submit(TargetHealthScene(true, 100, 2000));
  controller.SetEnabled(false);
  EXPECT_TRUE(lines->WaitFor("HUD overlay: renderer stopped", test::LogMatch::Prefix));
  cancel();
  run.join();
  EXPECT_FALSE(lines->Has("HUD overlay: renderer stopped unexpectedly", test::LogMatch::Prefix));
  EXPECT_FALSE(lines->Has("HUD overlay: renderer did not close", test::LogMatch::Prefix));
  lines.Restore();
}

}  // namespace
}  // namespace tarvosel::overlay
