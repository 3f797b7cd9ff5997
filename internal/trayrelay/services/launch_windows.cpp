/*
 * Windows side of the log-viewer and logon-task services. Tools are found by full path through
 * windowsToolPath; startDetached launches a viewer and leaves it running, shellOpen hands the file
 * to its associated program, and schtasksCmd runs the task-scheduler tool hidden, collecting its
 * combined output through a pipe and then its exit code. openLogFile tries its three ways in turn,
 * autostartEnabled reads only a query's exit code, and setAutostart turns a failed start or a
 * nonzero exit into an error carrying the tool's output.
 */
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/trayrelay/platform/process.h"
#include "internal/trayrelay/platform/sys.h"
#include "internal/trayrelay/services/launch.h"

namespace tarvosel::trayrelay {
namespace {

// "C:\Windows\System32\<name>" (system) or "C:\Windows\<name>". The
// system's Windows folder, not GetWindowsDirectoryW's: on a terminal server
// that is a private folder of the user's, where anyone who can write it
// could put an explorer.exe of their own.
base::Result<std::string> windowsToolPath(const char* name, bool system) {
  wchar_t buf[MAX_PATH];
  UINT n = system ? GetSystemDirectoryW(buf, MAX_PATH) : GetSystemWindowsDirectoryW(buf, MAX_PATH);
  // On success n is the length without the terminator; MAX_PATH or more means the buffer was too
  // small, so that case is a failure too.
  if (n == 0 || n >= MAX_PATH) {
    return base::Fail(LastSystemError(system ? "GetSystemDirectoryW" : "GetSystemWindowsDirectoryW"));
  }
  return base::FromWide(buf, n) + "\\" + name;
}

// Closes the handle when it goes out of scope unless it is null or INVALID_HANDLE_VALUE; setting h
// to nullptr hands the handle off without a second close.
struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Starts program (a full path) with args and a normally shown window, and
// lets it run on its own.
base::Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The full path is also passed as the application name, so CreateProcessW takes the program from
  // it and does not search for the command line's first word.
  auto app = ToUTF16(program);
  if (!app) return base::Fail(app.error());
  auto cmd = ToUTF16(WindowsCommandLine(argv));
  if (!cmd) return base::Fail(cmd.error());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command-line buffer, so a mutable pointer into cmd is
  // passed; FALSE means no handles are inherited.
  if (!CreateProcessW(WideCStr(*app), reinterpret_cast<wchar_t*>(cmd->data()), nullptr, nullptr,
                      FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return base::Fail(LastSystemError(base::Sprintf("start %s", program)));
  }
  // Closing both handles does not end the child; nothing waits for the viewer.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

base::Status shellOpen(const std::string& path) {
  auto wp = ToUTF16(path);
  if (!wp) return base::Fail(wp.error());
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", WideCStr(*wp), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32; anything at or below counts as failure.
  if (r <= 32) return base::Fail(LastSystemError("ShellExecuteW"));
  return {};
}

struct RunResult {
  DWORD exitCode = 0;
  std::string output;  // standard output and standard error together
};

// Runs the task-scheduler tool hidden and waits for it.
base::Result<RunResult> schtasksCmd(const std::vector<std::string>& args) {
  auto tool = windowsToolPath("schtasks.exe", true);
  if (!tool) return base::Fail(tool.error());
  std::vector<std::string> argv{*tool};
  argv.insert(argv.end(), args.begin(), args.end());
  auto app = ToUTF16(*tool);
  if (!app) return base::Fail(app.error());
  auto cmd = ToUTF16(WindowsCommandLine(argv));
  if (!cmd) return base::Fail(cmd.error());

  // Both pipe ends are created inheritable; the read end is made non-inheritable right after, so
  // only the write end can reach the child.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return base::Fail(LastSystemError("CreatePipe"));
  HandleCloser rc{readEnd};
  HandleCloser wc{writeEnd};
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  // Only the pipe is handed to the child.
  SIZE_T attrSize = 0;
  // This first call only reports the buffer size for a one-attribute list and is expected to fail,
  // so its result is not checked.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return base::Fail(LastSystemError("InitializeProcThreadAttributeList"));
  }
  // bInheritHandles must be TRUE below for the child to get writeEnd, and this handle list limits
  // inheritance to writeEnd alone.
  HANDLE inherit[] = {writeEnd};
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                            nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  // The child gets no standard input; standard output and standard error share the pipe's write
  // end.
  si.StartupInfo.hStdInput = nullptr;
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = writeEnd;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(WideCStr(*app), reinterpret_cast<wchar_t*>(cmd->data()), nullptr,
                           nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                           nullptr, &si.StartupInfo, &pi);
  // The attribute list is only needed during CreateProcessW, so it is released before the failure
  // check; attrBuf still owns its memory.
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return base::Fail(LastSystemError(base::Sprintf("start %s", *tool)));
  HandleCloser pc{pi.hProcess};
  CloseHandle(pi.hThread);
  // Our copy of the write end must go, or the read below never sees the end.
  CloseHandle(writeEnd);
  // Clearing wc's handle keeps its destructor from closing the same handle again.
  wc.h = nullptr;

  std::string raw;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) raw.append(buf, n);
  WaitForSingleObject(pi.hProcess, INFINITE);
  RunResult out;
  GetExitCodeProcess(pi.hProcess, &out.exitCode);
  // The tool writes in the console's OEM code page.
  if (!raw.empty()) {
    // The first call measures the UTF-16 length; the second converts into a buffer of exactly that
    // size.
    int wn = MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
    std::u16string wide(static_cast<std::size_t>(wn), u'\0');
    MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()),
                        reinterpret_cast<wchar_t*>(wide.data()), wn);
    out.output = FromUTF16(wide);
  }
  // Trailing line breaks and blanks are trimmed so the output sits cleanly at the end of an error
  // message.
  while (!out.output.empty() && (out.output.back() == '\n' || out.output.back() == '\r' ||
                                 out.output.back() == ' ')) {
    out.output.pop_back();
  }
  return out;
}

}  // namespace

base::Status openLogFile(const std::string& path) {
  // A failure of either of the first two ways falls through to the next; only the explorer way's
  // error reaches the caller.
  if (auto notepad = windowsToolPath("notepad.exe", true); notepad) {
    if (startDetached(*notepad, {path})) return {};
  }
  if (shellOpen(path)) return {};
  auto explorer = windowsToolPath("explorer.exe", false);
  if (!explorer) return base::Fail(explorer.error());
  // explorer.exe is taken from the Windows folder itself, not System32; the "/select," argument
  // opens the folder with the file selected.
  return startDetached(*explorer, {"/select," + path});
}

bool autostartEnabled(const std::string& taskName) {
  auto r = schtasksCmd(schtasksQueryArgs(taskName));
  // A tool that could not be started and a nonzero exit, such as for a task that does not exist,
  // both read as disabled.
  return r && r->exitCode == 0;
}

base::Status setAutostart(const std::string& taskName, bool enable) {
  std::vector<std::string> args;
  if (enable) {
    // The task is given this executable's own path, which schtasksCreateArgs wraps in quotes as a
    // whole.
    auto exe = ExecutablePath();
    if (!exe) return base::Fail(base::Errorf("locate executable: %w", exe.error()));
    args = schtasksCreateArgs(taskName, *exe);
  } else {
    args = schtasksDeleteArgs(taskName);
  }
  auto r = schtasksCmd(args);
  // When the tool could not be started there is no output, so the output part of the message is
  // empty.
  if (!r) return base::Fail(base::Errorf("schtasks: %v: %s", r.error(), ""));
  if (r->exitCode != 0) {
    // A nonzero exit gives, for instance, "schtasks: exit status 1: " followed by the tool's
    // trimmed output.
    auto status = base::Errorf("exit status %d", r->exitCode);
    return base::Fail(base::Errorf("schtasks: %v: %s", status, r->output));
  }
  return {};
}

}  // namespace tarvosel::trayrelay
