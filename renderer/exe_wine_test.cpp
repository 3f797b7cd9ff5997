// The real tarvosel-overlay.exe, started the way the tray program starts it:
// exit codes, its log, and (when the graphics stack lets it get that far)
// frames over WM_COPYDATA and WM_CLOSE. Under Wine, where DirectComposition
// is missing, the run ends with the graphics code after its graphics lines.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

fs::path BuiltExe() {
  std::string p = TARVOSEL_OVERLAY_EXE;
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
      const wchar_t font[] = L"Liberation Sans";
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
  HANDLE Start(const std::wstring& args) {
    std::wstring line = L"\"" + exe_.wstring() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe_.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi)) {
      return nullptr;
    }
    CloseHandle(pi.hThread);
    pid_ = pi.dwProcessId;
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
    std::ifstream in(dir_ / "logs" / "tarvosel-overlay.log", std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_TRUE(!line.empty() && line.back() == '\r') << line;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    }
    return out;
  }

  struct FindControl {
    DWORD pid;
    HWND found;
  };
  HWND ControlWindow() {
    FindControl f{pid_, nullptr};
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
  DWORD pid_ = 0;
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
  // Either the graphics stack gives up (exit 5), or the control window
  // appears after the first rebuild.
  HWND control = nullptr;
  long code = -1;
  for (int i = 0; i < 300 && control == nullptr; ++i) {
    code = Wait(p, 100);
    if (code != -1) break;
    control = ControlWindow();
  }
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
  COPYDATASTRUCT cds{0x43535654, static_cast<DWORD>(frame.size()), frame.data()};
  DWORD_PTR reply = 0;
  ASSERT_NE(SendMessageTimeoutW(control, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                                SMTO_ABORTIFHUNG, 5000, &reply),
            0);
  EXPECT_EQ(reply, static_cast<DWORD_PTR>(TRUE));
  frame[4] = 9;
  ASSERT_NE(SendMessageTimeoutW(control, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                                SMTO_ABORTIFHUNG, 5000, &reply),
            0);
  EXPECT_EQ(reply, static_cast<DWORD_PTR>(FALSE));
  PostMessageW(control, WM_CLOSE, 0, 0);
  EXPECT_EQ(Wait(p, 10000), 0);
  CloseHandle(p);
  auto log = LogMessages();
  EXPECT_NE(std::find(log.begin(), log.end(), "rejected scene: incompatible protocol version"), log.end());
  EXPECT_EQ(log.back(), "renderer exiting");
}

}  // namespace
