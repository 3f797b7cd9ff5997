// The process-level seams of the tray runner: the single-instance lock, the
// error box, the executable's path and arguments, the hidden relaunch and
// the immediate end of the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarvosel::trayrelay {

// Held while this copy runs; Release gives the lock up (idempotent).
class instanceLock {
 public:
  virtual ~instanceLock() = default;
  virtual void Release() = 0;
};

// Windows: the named mutex (CreateMutexW, not owned; it exists while a
// handle to it is open), ERROR_ALREADY_EXISTS when another copy holds it.
// Linux: flock on a file named after name in the configuration folder.
base::Result<std::unique_ptr<instanceLock>> acquireSingleInstance(const std::string& name);

// MessageBoxW with MB_OK|MB_ICONERROR, waiting for the user (Linux: one
// line on standard error).
void showErrorBox(const std::string& title, const std::string& text);

// Ends the process at once, without clean-up.
[[noreturn]] void exitProcess(int code);

base::Result<std::string> ExecutablePath();

// This process's arguments after the program name.
std::vector<std::string> commandLineArgs();

// Starts exe with args and this process's environment plus envName=envValue
// (replacing an earlier entry of that name), hidden, not waited for.
base::Status startRelaunch(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& envName, const std::string& envValue);

}  // namespace tarvosel::trayrelay
