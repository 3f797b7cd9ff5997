/*
 * Runs the Go echo tool as a child process on Linux. Spawn starts it with stdout on a pipe, and
 * each caller reads one line from it. The server is kept running and owned by KcpEchoProcess,
 * whose destructor kills and reaps it. The client is waited for, and its timing line is parsed.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "internal/base/format.h"
#include "internal/kcp/kcpecho.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace tarvosel::kcp {

namespace {

// Starts argv with its stdout on a pipe; returns the pid and the read end.
base::Result<std::pair<pid_t, int>> Spawn(std::vector<std::string> args) {
  // Checked first so that a missing or non-executable binary gives a clear error instead of a bare
  // spawn failure.
  if (access(args[0].c_str(), X_OK) != 0) {
    return base::Fail(base::Errorf("kcpecho (Go, kcp-go) not built: %s", args[0]));
  }
  int fds[2];
  if (pipe(fds) != 0) return base::Fail(base::Errorf("pipe failed"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its write end, so once the child exits, ReadLine sees end of file instead of
  // blocking.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return base::Fail(base::Errorf("start %s: error %d", args[0], rc));
  }
  return std::pair<pid_t, int>{pid, fds[0]};
}

// Reads one byte at a time so nothing past the newline is consumed. On end of file or error it
// returns what it has, possibly empty, and callers then reject it.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

base::Result<std::unique_ptr<KcpEchoProcess>> KcpEchoProcess::Start(const std::string& bin, double drop) {
  auto sp = Spawn({bin, "-listen", "127.0.0.1:0", "-drop", base::Sprintf("%g", drop)});
  if (!sp) return base::Fail(sp.error());
  // Owned before the output is checked: on any failure below, p is destroyed and its destructor
  // kills and reaps the child.
  auto p = std::unique_ptr<KcpEchoProcess>(new KcpEchoProcess);
  p->pid_ = sp->first;
  const std::string line = ReadLine(sp->second);
  close(sp->second);
  if (line.rfind("LISTEN ", 0) != 0) return base::Fail(base::Errorf("kcpecho did not start: %q", line));
  // Skips the seven characters of the "LISTEN " prefix.
  auto addr = base::ParseSockAddr(line.substr(7));
  if (!addr) return base::Fail(addr.error());
  p->addr_ = *addr;
  return p;
}

KcpEchoProcess::~KcpEchoProcess() {
  if (pid_ > 0) {
    kill(static_cast<pid_t>(pid_), SIGKILL);
    waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  }
}

base::Result<GoClientResult> RunGoEchoClient(const std::string& bin, const base::SockAddr& server,
                                             std::uint64_t bytes, double drop) {
  auto sp = Spawn({bin, "-connect", server.String(), "-bytes", std::to_string(bytes), "-drop",
                   base::Sprintf("%g", drop)});
  if (!sp) return base::Fail(sp.error());
  const std::string line = ReadLine(sp->second);
  close(sp->second);
  int status = 0;
  // Reaps the client before parsing. Its exit status is not checked; only its output line decides
  // the result.
  waitpid(sp->first, &status, 0);
  GoClientResult r;
  if (std::sscanf(line.c_str(), "SECONDS %lf CPU %lf", &r.seconds, &r.cpu_seconds) != 2) {
    return base::Fail(base::Errorf("kcpecho client: %q", line));
  }
  return r;
}

}  // namespace tarvosel::kcp
