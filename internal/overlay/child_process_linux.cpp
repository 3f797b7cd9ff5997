// The Linux stand-in of the renderer child: posix_spawn and waitpid. There
// is no window to hide.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "internal/base/format.h"
#include "internal/overlay/child_process.h"
#include "internal/overlay/controller.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace tarvosel::overlay {
namespace {

// A posix_spawn child; mu_ and reaped_ let Terminate and Wait agree on whether pid_ still names
// this child.
class SpawnedChild final : public ChildProcess {
 public:
  explicit SpawnedChild(pid_t pid) : pid_(pid) {}
  ~SpawnedChild() override = default;

  std::uint32_t Pid() const override { return static_cast<std::uint32_t>(pid_); }

  base::Status Wait() override {
    // Wait without reaping first, so that Terminate never signals a pid the
    // system may already have handed to another process.
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid stays reserved until the waitpid below reaps
    // it.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return base::Fail(base::Errorf("wait: %s", std::strerror(errno)));
    }
    int status = 0;
    {
      std::lock_guard lk(mu_);
      // Reaping and setting reaped_ happen under the lock Terminate takes, so kill never runs
      // after the reap.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return {};
      return base::Fail(ExitStatusError(static_cast<std::uint32_t>(WEXITSTATUS(status))));
    }
    if (WIFSIGNALED(status)) {
      // strsignal text with its first letter lowercased, e.g. "Killed" becomes "signal: killed".
      std::string name = ::strsignal(WTERMSIG(status));
      if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
      return base::Fail(base::Errorf("signal: %s", name));
    }
    return base::Fail(base::Errorf("wait status %d", status));
  }

  // The exit code is ignored; SIGKILL is sent only while the child is unreaped.
  void Terminate(std::uint32_t) override {
    std::lock_guard lk(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

class SpawnLauncher final : public ProcessLauncher {
 public:
  base::Result<std::shared_ptr<ChildProcess>> StartHidden(
      const std::string& path, const std::vector<std::string>& args) override {
    // argv[0] is path, then args, then a null terminator; argv points into argv_store, which must
    // outlive the spawn call.
    std::vector<std::string> argv_store{path};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns its error number instead of setting errno.
    if (err != 0) return base::Fail(base::Error::New(std::strerror(err)));
    return std::shared_ptr<ChildProcess>(std::make_shared<SpawnedChild>(pid));
  }
};

}  // namespace

ProcessLauncher& SystemProcessLauncher() {
  // Never freed, so the returned reference stays valid until the program exits.
  static SpawnLauncher* launcher = new SpawnLauncher();
  return *launcher;
}

std::uint32_t OwnProcessID() { return static_cast<std::uint32_t>(::getpid()); }

base::Result<std::string> RendererPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    return base::Fail(base::Errorf("locate tray executable: %w",
                                   base::Error::New(std::strerror(errno))));
  }
  std::string exe(buf, static_cast<std::size_t>(n));
  // The renderer lives beside this executable: /opt/x/tray gives /opt/x/tarvosel-overlay.
  return exe.substr(0, exe.rfind('/') + 1) + "tarvosel-overlay";
}

}  // namespace tarvosel::overlay
