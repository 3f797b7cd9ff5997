// The renderer child on Windows: CreateProcessW with its window hidden, a
// wait on the process handle, TerminateProcess.
#include <windows.h>

#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/utf16.h"
#include "internal/base/win32_error.h"
#include "internal/overlay/child_process.h"
#include "internal/overlay/controller.h"

namespace tarvosel::overlay {
namespace {

base::Error lastError(const char* call) { return base::Win32Error(call, GetLastError()); }

class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  ~WindowsChild() override { CloseHandle(process_); }

  std::uint32_t Pid() const override { return pid_; }

  base::Status Wait() override {
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
      return base::Fail(lastError("WaitForSingleObject"));
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return base::Fail(lastError("GetExitCodeProcess"));
    if (code == 0) return {};
    return base::Fail(ExitStatusError(code));
  }

  // The handle stays open until this object goes, so the id it names can
  // never be another process.
  void Terminate(std::uint32_t exit_code) override { TerminateProcess(process_, exit_code); }

 private:
  HANDLE process_;
  DWORD pid_;
};

class CreateProcessLauncher final : public ProcessLauncher {
 public:
  base::Result<std::shared_ptr<ChildProcess>> StartHidden(
      const std::string& path, const std::vector<std::string>& args) override {
    auto app = base::ToUTF16(path);
    if (!app) return base::Fail(app.error());
    // A file path holds no quotes and does not end in a backslash, so
    // quoting it whole is enough; the arguments here are plain words.
    std::string line = "\"" + path + "\"";
    for (const auto& a : args) line += " " + a;
    auto cmd = base::ToUTF16(line);
    if (!cmd) return base::Fail(cmd.error());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(base::WideCStr(*app), reinterpret_cast<wchar_t*>(cmd->data()), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
      return base::Fail(base::Error::New(base::Win32ErrorText(GetLastError())));
    }
    CloseHandle(pi.hThread);
    return std::shared_ptr<ChildProcess>(std::make_shared<WindowsChild>(pi.hProcess, pi.dwProcessId));
  }
};

}  // namespace

ProcessLauncher& SystemProcessLauncher() {
  static CreateProcessLauncher* launcher = new CreateProcessLauncher();
  return *launcher;
}

std::uint32_t OwnProcessID() { return GetCurrentProcessId(); }

base::Result<std::string> RendererPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return base::Fail(base::Errorf("locate tray executable: %w", lastError("GetModuleFileNameW")));
    }
    if (n < buf.size()) {
      std::string exe = base::FromWide(buf.data(), n);
      return exe.substr(0, exe.find_last_of("\\/") + 1) + "tarvosel-overlay.exe";
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tarvosel::overlay
