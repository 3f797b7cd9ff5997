// The renderer child process seen from the controller: start it hidden, wait
// for its end, terminate it. Windows: CreateProcessW, WaitForSingleObject,
// GetExitCodeProcess, TerminateProcess. Linux stand-in: posix_spawn and
// waitpid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tarvosel::overlay {

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t Pid() const = 0;
  // Blocks until the child has ended: no error for exit code 0, otherwise
  // ExitStatusError (or how the child ended) or the failure to wait.
  // Called once, by the controller's exit waiter for this child.
  virtual base::Status Wait() = 0;
  // Ends the child with exit_code (Linux: SIGKILL); harmless once it ended.
  virtual void Terminate(std::uint32_t exit_code) = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts path with args as a new process whose window starts hidden; the
  // error is the system's reason.
  virtual base::Result<std::shared_ptr<ChildProcess>> StartHidden(
      const std::string& path, const std::vector<std::string>& args) = 0;
};

// The launcher of this platform.
ProcessLauncher& SystemProcessLauncher();

// "exit status 2"; codes of 65536 and above (Windows status codes) in
// hexadecimal: "exit status 0xc0000005".
base::Error ExitStatusError(std::uint32_t code);

// The process id of the calling process.
std::uint32_t OwnProcessID();

}  // namespace tarvosel::overlay
