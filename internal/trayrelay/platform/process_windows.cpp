/*
 * Provides the process seams on Win32: a named mutex for the single instance, MessageBoxW for
 * errors, immediate termination, the module path, CommandLineToArgvW for arguments, and
 * CreateProcessW with a rebuilt environment block for a hidden relaunch. Text goes to UTF-16
 * before each call, and a failed conversion returns as an error.
 */
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <vector>

#include "internal/base/format.h"
#include "internal/trayrelay/platform/process.h"
#include "internal/trayrelay/platform/sys.h"
#include "internal/trayrelay/services/launch.h"

namespace tarvosel::trayrelay {

namespace {

class mutexLock final : public instanceLock {
 public:
  explicit mutexLock(HANDLE h) : h_(h) {}
  ~mutexLock() override { Release(); }
  void Release() override {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

}  // namespace

base::Result<std::unique_ptr<instanceLock>> acquireSingleInstance(const std::string& name) {
  auto wide = ToUTF16(name);
  if (!wide) return base::Fail(wide.error());
  // Never waited on or owned: while any copy keeps a handle open, the name
  // exists.
  HANDLE h = CreateMutexW(nullptr, FALSE, WideCStr(*wide));
  // Read at once: CreateMutexW sets ERROR_ALREADY_EXISTS while still returning a valid handle, and
  // a later call could overwrite the code.
  DWORD err = GetLastError();
  if (h == nullptr) return base::Fail(SystemError("CreateMutexW", err));
  if (err == ERROR_ALREADY_EXISTS) {
    // Closing this handle leaves the other copy's mutex in place.
    CloseHandle(h);
    return base::Fail(SystemError("CreateMutexW", err));
  }
  return std::unique_ptr<instanceLock>(std::make_unique<mutexLock>(h));
}

void showErrorBox(const std::string& title, const std::string& text) {
  auto t = ToUTF16(title);
  auto m = ToUTF16(text);
  // A text that fails conversion shows as empty; a title that fails shows as "tarvosel".
  MessageBoxW(nullptr, m ? WideCStr(*m) : L"", t ? WideCStr(*t) : L"tarvosel",
              MB_OK | MB_ICONERROR);
}

void exitProcess(int code) {
  // At once: no other thread gets to run clean-up against a half-torn state.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  // Keeps the function from returning should TerminateProcess return, as [[noreturn]] requires.
  ExitProcess(static_cast<UINT>(code));
}

base::Result<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    // When the path is cut, the call returns the buffer size, so n < size means it fit; otherwise
    // the buffer doubles: MAX_PATH, then twice that, and so on.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(LastSystemError("GetModuleFileNameW"));
    if (n < buf.size()) return base::FromWide(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> commandLineArgs() {
  std::vector<std::string> args;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < argc; ++i) args.push_back(base::FromWide(argv[i], std::wcslen(argv[i])));
  LocalFree(argv);
  return args;
}

base::Status startRelaunch(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& envName, const std::string& envValue) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto app = ToUTF16(exe);
  if (!app) return base::Fail(app.error());
  // The child's command line starts with exe, followed by args.
  auto cmd = ToUTF16(WindowsCommandLine(argv));
  if (!cmd) return base::Fail(cmd.error());
  auto name = ToUTF16(envName);
  if (!name) return base::Fail(name.error());
  auto entry = ToUTF16(envName + "=" + envValue);
  if (!entry) return base::Fail(entry.error());

  // This process's environment with the counter replaced (names compare
  // without case, as Windows does).
  std::u16string block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    // The block holds strings each ended by NUL, with an empty one at the end; p steps from one
    // entry to the next.
    for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) {
      std::size_t n = std::wcslen(p);
      // A match needs '=' right after the name, so with name FOO, FOOBAR=1 is kept and foo=2 is
      // dropped.
      bool same = n > name->size() && p[name->size()] == L'=' &&
                  CompareStringOrdinal(p, static_cast<int>(name->size()), WideCStr(*name),
                                       static_cast<int>(name->size()), TRUE) == CSTR_EQUAL;
      // The cast relies on wchar_t being 16 bits on Windows.
      if (!same) block.append(reinterpret_cast<const char16_t*>(p), n).push_back(u'\0');
    }
    FreeEnvironmentStringsW(env);
  }
  block.append(*entry).push_back(u'\0');
  // The second NUL ends the block.
  block.push_back(u'\0');

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // CREATE_UNICODE_ENVIRONMENT marks the block as UTF-16; SW_HIDE with STARTF_USESHOWWINDOW and
  // CREATE_NO_WINDOW keep the child out of sight; the command line goes in as a writable buffer.
  if (!CreateProcessW(WideCStr(*app), reinterpret_cast<wchar_t*>(cmd->data()), nullptr, nullptr,
                      FALSE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr,
                      &si, &pi)) {
    return base::Fail(LastSystemError("CreateProcessW"));
  }
  // Both handles close at once, since the child is not waited for.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace tarvosel::trayrelay
