// The real tarvosel-overlay.exe, started the way the tray program starts it:
// exit codes, its log, and (when the graphics stack lets it get that far)
// frames over WM_COPYDATA and WM_CLOSE. Under Wine, where DirectComposition
// is missing, the run ends with the graphics code after its graphics lines.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "renderer/label_coverage_test_util.h"
#include "renderer/log_test_util.h"

namespace {
namespace fs = std::filesystem;
using tarvosel::overlay::testing::kLabelCoverageTolerance;
using tarvosel::overlay::testing::kLabelWhitePixels96;

// dwData of a scene frame: the frame magic.
constexpr ULONG_PTR kFrameTag = 0x43535654;

fs::path BuiltExe(std::string p = TARVOSEL_OVERLAY_EXE) {
  if (!p.empty() && p[0] == '/') {
    std::replace(p.begin(), p.end(), '/', '\\');
    p = "Z:" + p;
  }
  return fs::path(p);
}

class OverlayExe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine draws no text in a font it does not have.
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Fonts\\Replacements", 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
      const wchar_t font[] = L"DejaVu Sans";
      RegSetValueExW(key, L"Segoe UI", 0, REG_SZ, reinterpret_cast<const BYTE*>(font), sizeof font);
      RegCloseKey(key);
    }
    dir_ = fs::temp_directory_path() /
           ("overlay-exe-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + std::to_string(GetCurrentProcessId()));
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
    exe_ = dir_ / "tarvosel-overlay.exe";
    ASSERT_TRUE(fs::copy_file(BuiltExe(), exe_, ec)) << ec.message();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the copy with the given arguments; returns the process handle.
  HANDLE Start(const std::wstring& args, const fs::path& exe = {}, DWORD flags = 0) {
    const fs::path& program = exe.empty() ? exe_ : exe;
    std::wstring line = L"\"" + program.wstring() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, flags,
                        nullptr, nullptr, &si, &pi)) {
      return nullptr;
    }
    CloseHandle(pi.hThread);
    last_pid_ = pi.dwProcessId;
    return pi.hProcess;
  }

  // The exit code, or -1 when it did not end within ms.
  static long Wait(HANDLE process, DWORD ms) {
    if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return static_cast<long>(code);
  }

  long Run(const std::wstring& args) {
    HANDLE p = Start(args);
    if (p == nullptr) return -2;
    long code = Wait(p, 30000);
    if (code == -1) TerminateProcess(p, 99);
    CloseHandle(p);
    return code;
  }

  std::vector<std::string> LogMessages() {
    return tarvosel::overlay::testing::ReadLogMessages(dir_ / "logs" / "tarvosel-overlay.log");
  }

  struct FindControl {
    DWORD pid;
    HWND found;
  };
  HWND ControlWindow() {
    FindControl f{renderer_pid_, nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM lp) -> BOOL {
          auto* want = reinterpret_cast<FindControl*>(lp);
          DWORD owner = 0;
          GetWindowThreadProcessId(hwnd, &owner);
          wchar_t cls[64] = {};
          GetClassNameW(hwnd, cls, 64);
          if (owner == want->pid && std::wstring(cls) == L"tarvoselOverlayControl") {
            want->found = hwnd;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&f));
    return f.found;
  }

  fs::path dir_;
  fs::path exe_;
  DWORD last_pid_ = 0;
  DWORD renderer_pid_ = 0;

  // Waits for the renderer's control window; nullptr when the renderer ended
  // (its exit code in code) or did not show one within 30 s.
  HWND WaitControl(HANDLE renderer, long& code) {
    code = -1;
    for (int i = 0; i < 300; ++i) {
      code = Wait(renderer, 100);
      if (code != -1) return nullptr;
      if (HWND control = ControlWindow()) return control;
    }
    return nullptr;
  }

  static bool Send(HWND control, std::vector<unsigned char>& frame, ULONG_PTR tag, DWORD_PTR& reply) {
    COPYDATASTRUCT cds{tag, static_cast<DWORD>(frame.size()), frame.data()};
    return SendMessageTimeoutW(control, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                               SMTO_ABORTIFHUNG, 5000, &reply) != 0;
  }
};

TEST_F(OverlayExe, NoParentIdEndsWithOne) {
  EXPECT_EQ(Run(L""), 1);
  EXPECT_EQ(Run(L"--parent-pid 0"), 1);
  EXPECT_EQ(Run(L"--parent-pid=42"), 1);
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "tarvosel-overlay.log"));
}

TEST_F(OverlayExe, ParentThatCannotBeOpenedEndsWithTwo) {
  EXPECT_EQ(Run(L"--parent-pid 4294967295"), 2);
  EXPECT_EQ(LogMessages(),
            (std::vector<std::string>{"renderer starting", "could not open parent process"}));
}

TEST_F(OverlayExe, GraphicsOrFrames) {
  HANDLE p = Start(L"--parent-pid " + std::to_wstring(GetCurrentProcessId()));
  ASSERT_NE(p, nullptr);
  renderer_pid_ = last_pid_;
  // Either the graphics stack gives up (exit 5), or the control window
  // appears after the first rebuild.
  long code = -1;
  HWND control = WaitControl(p, code);
  if (code != -1) {
    CloseHandle(p);
    EXPECT_EQ(code, 5);
    auto log = LogMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "renderer starting");
    EXPECT_EQ(log[1], "hardware graphics unavailable; falling back to WARP");
    EXPECT_TRUE(log.back() == "could not create WARP graphics devices" ||
                log.back().find(" failed (0x") != std::string::npos ||
                log.back() == "no monitors found")
        << log.back();
    return;
  }
  ASSERT_NE(control, nullptr) << "neither exit nor control window";
  std::vector<unsigned char> frame = {'T', 'V', 'S', 'C', 2, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                      0,   0,   0,   0,   0, 0, 0, 0};
  DWORD_PTR reply = 0;
  ASSERT_TRUE(Send(control, frame, kFrameTag, reply));
  EXPECT_EQ(reply, static_cast<DWORD_PTR>(TRUE));
  frame[4] = 9;
  ASSERT_TRUE(Send(control, frame, kFrameTag, reply));
  EXPECT_EQ(reply, static_cast<DWORD_PTR>(FALSE));
  PostMessageW(control, WM_CLOSE, 0, 0);
  EXPECT_EQ(Wait(p, 10000), 0);
  CloseHandle(p);
  auto log = LogMessages();
  EXPECT_NE(std::find(log.begin(), log.end(), "rejected scene: incompatible protocol version"), log.end());
  EXPECT_EQ(log.back(), "renderer exiting");
}

// ---- The offscreen renderer ---------------------------------------------------

using Bytes = std::vector<unsigned char>;

void PutU16(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void PutU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void PutF32(Bytes& b, float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  PutU32(b, u);
}
void PutRect(Bytes& b, float l, float t, float r, float btm) {
  PutF32(b, l), PutF32(b, t), PutF32(b, r), PutF32(b, btm);
}

// The tray program's target-health scene at 1,500 of 2,000, written out.
Bytes TargetHealthFrame() {
  const std::string label = "TARGET HP: 1,500/2,000 (75.00%)";
  Bytes body;
  auto fill = [&](float right, Bytes color) {
    PutU16(body, 1), PutU16(body, 1), PutU32(body, 28);
    PutRect(body, 0, 0, right, 30);
    body.insert(body.end(), color.begin(), color.end());
  };
  auto text = [&](float top, float bottom, Bytes color) {
    PutU16(body, 4), PutU16(body, 1), PutU32(body, static_cast<std::uint32_t>(40 + label.size()));
    PutRect(body, 0, top, 1, bottom);
    PutF32(body, 16), PutU16(body, 700), body.push_back(1), body.push_back(0);
    body.insert(body.end(), color.begin(), color.end());
    PutU32(body, static_cast<std::uint32_t>(label.size()));
    body.insert(body.end(), label.begin(), label.end());
  };
  fill(1, {0, 0, 0, 144});
  fill(0.75f, {46, 204, 113, 221});
  text(1, 30, {0, 0, 0, 255});
  text(0, 29, {255, 255, 255, 255});
  Bytes f = {'T', 'V', 'S', 'C'};
  PutU16(f, 2), PutU16(f, 1), PutU32(f, 1), PutU32(f, 0);
  PutU32(f, static_cast<std::uint32_t>(body.size())), PutU32(f, 4);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Reads the PNGs the offscreen renderer writes (8-bit RGBA, stored deflate
// blocks, filter 0); nothing more general.
struct Image {
  int width = 0, height = 0;
  Bytes rgba;
  const unsigned char* At(int x, int y) const { return &rgba[4 * (static_cast<std::size_t>(y) * width + x)]; }
};

bool ReadOffscreenPng(const fs::path& path, Image& img) {
  std::ifstream in(path, std::ios::binary);
  Bytes png((std::istreambuf_iterator<char>(in)), {});
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
           (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
  };
  Bytes z;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t len = be32(at);
    std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8));
    if (at + 12 + len > png.size()) return false;
    if (type == "IHDR") img.width = static_cast<int>(be32(at + 8)), img.height = static_cast<int>(be32(at + 12));
    if (type == "IDAT") z.insert(z.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8), png.begin() + static_cast<std::ptrdiff_t>(at + 8 + len));
    at += 12 + len;
  }
  Bytes raw;
  for (std::size_t at = 2; at + 5 <= z.size();) {
    bool last = z[at] & 1;
    std::size_t n = z[at + 1] | (z[at + 2] << 8);
    raw.insert(raw.end(), z.begin() + static_cast<std::ptrdiff_t>(at + 5), z.begin() + static_cast<std::ptrdiff_t>(at + 5 + n));
    at += 5 + n;
    if (last) break;
  }
  const std::size_t row = 1 + 4 * static_cast<std::size_t>(img.width);
  if (img.width <= 0 || raw.size() != row * img.height) return false;
  for (int y = 0; y < img.height; ++y) {
    img.rgba.insert(img.rgba.end(), raw.begin() + static_cast<std::ptrdiff_t>(y * row + 1),
                    raw.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
  }
  return true;
}

// The width of the health bar in pixels, along row y from the left edge.
int BarWidth(const Image& img, int y) {
  int bar = 0;
  while (bar < img.width && img.At(bar, y)[1] > 180 && img.At(bar, y)[3] > 230) ++bar;
  return bar;
}

class OffscreenExe : public OverlayExe {
 protected:
  void SetUp() override {
    OverlayExe::SetUp();
    offscreen_ = dir_ / "tarvosel-overlay-offscreen.exe";
    std::error_code ec;
    ASSERT_TRUE(fs::copy_file(BuiltExe(TARVOSEL_OVERLAY_OFFSCREEN_EXE), offscreen_, ec)) << ec.message();
    SetEnvironmentVariableW(L"TARVOSEL_OVERLAY_PNG_DIR", (dir_ / "png").wstring().c_str());
    SetEnvironmentVariableW(L"TARVOSEL_OVERLAY_MONITOR", monitor_.c_str());
    fs::create_directories(dir_ / "png");
    // A parent that the test can end: this test program, started suspended.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    parent_ = Start(L"--gtest_list_tests", self, CREATE_SUSPENDED);
    ASSERT_NE(parent_, nullptr);
    parent_pid_ = last_pid_;
    renderer_ = Start(L"--parent-pid " + std::to_wstring(parent_pid_), offscreen_);
    ASSERT_NE(renderer_, nullptr);
    renderer_pid_ = last_pid_;
    long code = -1;
    control_ = WaitControl(renderer_, code);
    ASSERT_NE(control_, nullptr) << "renderer ended with " << code;
  }
  void TearDown() override {
    for (HANDLE h : {renderer_, parent_}) {
      if (h == nullptr) continue;
      TerminateProcess(h, 99);
      WaitForSingleObject(h, 5000);
      CloseHandle(h);
    }
    OverlayExe::TearDown();
  }

  // Sends the target-health frame, then closes the renderer, which draws
  // the frame before it takes the close, and waits for it to end.
  void DrawTargetHealthAndClose() {
    Bytes frame = TargetHealthFrame();
    DWORD_PTR reply = 0;
    ASSERT_TRUE(Send(control_, frame, kFrameTag, reply));
    EXPECT_EQ(reply, static_cast<DWORD_PTR>(TRUE));
    PostMessageW(control_, WM_CLOSE, 0, 0);
    EXPECT_EQ(Wait(renderer_, 10000), 0);
  }

  // The one monitor the offscreen renderer pretends to have.
  std::wstring monitor_ = L"2560x200@96";
  fs::path offscreen_;
  HANDLE parent_ = nullptr, renderer_ = nullptr;
  DWORD parent_pid_ = 0;
  HWND control_ = nullptr;
};

TEST_F(OffscreenExe, DrawsFramesAndEndsWithItsParent) {
  Bytes frame = TargetHealthFrame();
  DWORD_PTR reply = 0;
  ASSERT_TRUE(Send(control_, frame, kFrameTag, reply));
  EXPECT_EQ(reply, static_cast<DWORD_PTR>(TRUE));
  Bytes bad = frame;
  bad[6] = 3;  // target
  ASSERT_TRUE(Send(control_, bad, kFrameTag, reply));
  EXPECT_EQ(reply, static_cast<DWORD_PTR>(FALSE));
  // The magic in the low half only: refused without a word.
  ASSERT_TRUE(Send(control_, frame, (ULONG_PTR{1} << 32) | kFrameTag, reply));
  EXPECT_EQ(reply, static_cast<DWORD_PTR>(FALSE));

  TerminateProcess(parent_, 0);
  EXPECT_EQ(Wait(renderer_, 10000), 0);
  auto log = LogMessages();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], "renderer starting");
  EXPECT_EQ(log[1], "created 1 monitor surface(s)");
  EXPECT_EQ(log[2], "rejected scene: invalid monitor target");
  EXPECT_EQ(log[log.size() - 2], "parent exited");
  EXPECT_EQ(log.back(), "renderer exiting");

  // The picture against the Cairo rendering of the same scene: bar edges
  // exactly, the label by its coverage.
  Image img;
  ASSERT_TRUE(ReadOffscreenPng(dir_ / "png" / "scene-000001.png", img));
  ASSERT_EQ(img.width, 2560);
  EXPECT_EQ(BarWidth(img, 1), 1920);
  EXPECT_NEAR(img.At(100, 1)[1], 188, 3);
  EXPECT_EQ(img.At(2500, 1)[3], 144);
  EXPECT_EQ(img.At(2559, 29)[3], 144);
  EXPECT_EQ(img.At(10, 30)[3], 0);
  int white = 0;
  for (int x = 1000; x < 1560; ++x) {
    for (int y = 0; y < 30; ++y) {
      const unsigned char* p = img.At(x, y);
      if (p[0] > 240 && p[1] > 240 && p[2] > 240) ++white;
    }
  }
  std::printf("label: %d near-white pixels (Cairo: %d)\n", white, kLabelWhitePixels96);
  EXPECT_NEAR(white, kLabelWhitePixels96, kLabelWhitePixels96 * kLabelCoverageTolerance);
}

TEST_F(OffscreenExe, IgnoresRebuildMessagesItDidNotAskFor) {
  // Any program on the desktop can post the rebuild message. Carried out,
  // each would make the devices anew and hold up the frames and the close
  // queued behind them.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(PostMessageW(control_, WM_APP + 2, 0, 0));
  ASSERT_NO_FATAL_FAILURE(DrawTargetHealthAndClose());
  EXPECT_EQ(LogMessages(),
            (std::vector<std::string>{"renderer starting", "created 1 monitor surface(s)",
                                      "renderer exiting"}));
}

// A monitor scaled to 144 DPI: one DIP is 1.5 physical pixels.
class OffscreenExe144 : public OffscreenExe {
 protected:
  void SetUp() override {
    monitor_ = L"2560x200@144";
    OffscreenExe::SetUp();
  }
};

TEST_F(OffscreenExe144, DrawsDipsAsPhysicalPixels) {
  ASSERT_NO_FATAL_FAILURE(DrawTargetHealthAndClose());
  Image img;
  ASSERT_TRUE(ReadOffscreenPng(dir_ / "png" / "scene-000001.png", img));
  ASSERT_EQ(img.width, 2560);
  // The normalised bar still ends at three quarters of the monitor's pixels;
  // the 30 DIP band is 45 pixels high.
  EXPECT_EQ(BarWidth(img, 1), 1920);
  EXPECT_EQ(BarWidth(img, 44), 1920);
  EXPECT_EQ(img.At(2559, 44)[3], 144);
  EXPECT_EQ(img.At(10, 45)[3], 0);
}

TEST_F(OffscreenExe, EndsOnWmClose) {
  PostMessageW(control_, WM_CLOSE, 0, 0);
  EXPECT_EQ(Wait(renderer_, 10000), 0);
  auto log = LogMessages();
  EXPECT_EQ(log, (std::vector<std::string>{"renderer starting", "created 1 monitor surface(s)",
                                           "renderer exiting"}));
}

}  // namespace
