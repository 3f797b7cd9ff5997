/*
 * Runs the relay peer's programs as child processes for tests. RunProgram spawns a program with
 * piped stdout and stderr, collects both, and turns a non-zero exit into an error. Server::Start
 * uses RunProgram to draw a key pair, writes the private key to a 0600 file in a fresh temporary
 * directory, then calls spawn. spawn launches the server with its output appended to one log and
 * polls that log until this run's listening line appears. Stop, Restart and the destructor share
 * pid_, Restart reuses the port that spawn parsed into addr_, and the destructor removes the key
 * file, the log and the directory.
 */
#include "tests/relaypeer/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/format.h"

// RunProgram's children get this environment unchanged; spawn filters it for the server.
extern char** environ;

namespace tarvosel::relaypeer {

namespace {

using namespace std::chrono_literals;

// The message is built from errno at call time, so errno must already hold the cause; after
// posix_spawn fails, the callers copy its return code into errno first, because posix_spawn
// reports failure by its return value.
base::Error sysError(std::string_view what) {
  return base::Errorf("%s: %s", what, std::strerror(errno));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The pointers borrow from v's strings, so v must outlive the result; the trailing nullptr ends
// the array as posix_spawn requires.
std::vector<char*> cArgs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits for pid up to timeout; true when it has ended (and is reaped).
bool reap(int pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    int r = waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Only trailing newlines, carriage returns and spaces go; leading whitespace stays.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string BinaryPath(std::string_view name) {
  return std::string(TARVOSEL_RELAYPEER_DIR) + "/" + std::string(name);
}

base::Result<std::string> RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail(base::Error::New("run: no program"));
  // Checking this first gives a "not built" message instead of a spawn error.
  if (access(argv[0].c_str(), X_OK) != 0) {
    return base::Fail(base::Errorf("%s not built (build the relaypeer target)", argv[0]));
  }
  int out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the child except the copies that dup2 makes on 1 and 2,
  // which do not inherit the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return base::Fail(sysError("pipe"));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return base::Fail(sysError("pipe"));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  auto args = cArgs(argv);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or read would never see end-of-file after the child exits
  // and drain would block.
  close(out[1]);
  close(err[1]);
  auto drain = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    // Retries on EINTR and stops at end-of-file or any other read error.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) s.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return s;
  };
  // This check runs after the write ends are closed, so every descriptor is closed once on this
  // path too.
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    errno = rc;
    return base::Fail(sysError("spawn " + argv[0]));
  }
  // Small outputs only: stderr is read after stdout reaches its end.
  std::string o = drain(out[0]);
  std::string e = drain(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal also fails here; status is printed raw, so exit code 1 shows as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(base::Errorf("%s failed (status %d): %s", argv[0], status, trim(e)));
  }
  return o;
}

base::Result<std::unique_ptr<Server>> Server::Start(const Options& opts) {
  const std::string bin = BinaryPath("relaypeer-server");
  // The program prints the private key on its first line and the public key on its second, as the
  // two getline calls below read them.
  auto keys = RunProgram({bin, "-genkey"});
  if (!keys) return base::Fail(keys.error());
  std::istringstream lines(*keys);
  std::string privText, pubText;
  std::getline(lines, privText);
  std::getline(lines, pubText);
  auto pub = noisetun::DecodeKey(pubText);
  if (!pub) return base::Fail(base::Errorf("relaypeer -genkey: public key: %w", pub.error()));

  // From here an early return destroys s, and its destructor removes whatever files and directory
  // were already set.
  std::unique_ptr<Server> s(new Server());
  s->opts_ = opts;
  s->pub_ = *pub;
  s->pubText_ = trim(pubText);
  // mkdtemp fills in the X's in place and creates the directory with mode 0700.
  char tmpl[] = "/tmp/relaypeer-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Fail(sysError("mkdtemp"));
  s->dir_ = tmpl;
  s->keyPath_ = s->dir_ + "/server.key";
  s->logPath_ = s->dir_ + "/server.log";
  // O_EXCL refuses an existing file, so the key is written only to a file this call created.
  int fd = open(s->keyPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(sysError("create key file"));
  std::string line = trim(privText) + "\n";
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  if (!ok) return base::Fail(sysError("write key file"));
  // Port 0 lets the server pick a free port, which spawn then reads from the log.
  if (auto st = s->spawn(0); !st) return base::Fail(st.error());
  return s;
}

base::Status Server::spawn(std::uint16_t port) {
  // Restarts append to the same log, so recording its length here lets the search below see only
  // this run's lines.
  const std::size_t logStart = readFile(logPath_).size();
  std::vector<std::string> argv = {BinaryPath("relaypeer-server"), "-listen",
                                   base::Sprintf("127.0.0.1:%d", port), "-key-file", keyPath_};
  if (!opts_.capture.empty()) argv.insert(argv.end(), {"-capture", opts_.capture});
  if (opts_.reply) argv.insert(argv.end(), {"-reply", *opts_.reply});
  if (opts_.drop > 0) argv.insert(argv.end(), {"-drop", base::Sprintf("%g", opts_.drop)});
  if (opts_.echo) argv.push_back("-echo");
  argv.insert(argv.end(), opts_.extraArgs.begin(), opts_.extraArgs.end());

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // An inherited REFRELAY_HS_PAYLOAD is dropped; 20 is the length of that prefix, so only opts_
    // decides the payload.
    if (std::strncmp(*e, "REFRELAY_HS_PAYLOAD=", 20) != 0) env.emplace_back(*e);
  }
  if (!opts_.handshakePayload.empty()) env.push_back("REFRELAY_HS_PAYLOAD=" + opts_.handshakePayload);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output opens on the log in append mode and standard error is duplicated from it, so
  // both streams share one file across all runs.
  posix_spawn_file_actions_addopen(&fa, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto args = cArgs(argv);
  auto envp = cArgs(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    return base::Fail(sysError("spawn relaypeer-server"));
  }
  pid_ = pid;

  // Wait for "refrelay listening on ADDR pub=KEY" from this run.
  static constexpr std::string_view marker = "listening on ";
  auto until = std::chrono::steady_clock::now() + 10s;
  while (true) {
    std::string log = readFile(logPath_);
    std::size_t at = log.size() > logStart ? log.find(marker, logStart) : std::string::npos;
    if (at != std::string::npos) {
      std::size_t a = at + marker.size();
      std::size_t sp = log.find(' ', a);
      std::size_t nl = log.find('\n', a);
      if (sp != std::string::npos && nl != std::string::npos) {
        auto addr = base::ParseSockAddr(log.substr(a, sp - a));
        if (!addr) return base::Fail(base::Errorf("relaypeer address: %w", addr.error()));
        addr_ = *addr;
        return {};
      }
    }
    int status = 0;
    // pid_ is cleared because the child is already reaped, so Stop and the destructor send it no
    // signal; the error quotes only this run's output.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Fail(base::Errorf("relaypeer-server exited at start: %s", trim(log.substr(std::min(logStart, log.size())))));
    }
    if (std::chrono::steady_clock::now() >= until) {
      (void)Stop();
      return base::Fail(base::Error::New("relaypeer-server did not start listening within 10s"));
    }
    std::this_thread::sleep_for(10ms);
  }
}

base::Status Server::Stop() {
  if (pid_ <= 0) return {};
  kill(pid_, SIGTERM);
  // SIGTERM gets 2 s, then SIGKILL; pid_ is reset even if the last wait timed out.
  if (!reap(pid_, 2000ms)) {
    kill(pid_, SIGKILL);
    reap(pid_, 5000ms);
  }
  pid_ = -1;
  return {};
}

base::Status Server::Restart() {
  if (auto st = Stop(); !st) return st;
  // addr_.port still holds the previous run's port, and the key file and options are unchanged.
  return spawn(addr_.port);
}

std::string Server::Log() const { return readFile(logPath_); }

// The whole file is reread every 10 ms, so a match may come from an earlier run.
bool Server::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (Log().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Unlike Stop, the destructor sends SIGKILL at once.
Server::~Server() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    reap(pid_, 5000ms);
  }
  if (!keyPath_.empty()) unlink(keyPath_.c_str());
  if (!logPath_.empty()) unlink(logPath_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

}  // namespace tarvosel::relaypeer
