/*
 * Provides the process seams on Linux: a lock file in the per-user settings folder, held with
 * flock, for the single instance, error text on standard error, an immediate exit, the
 * executable's path and arguments read from /proc, and a relaunch through posix_spawn with a
 * rewritten environment. The lock lasts as long as its descriptor is open.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/base/format.h"
#include "internal/trayrelay/platform/process.h"
#include "internal/trayrelay/platform/sys.h"

extern char** environ;

namespace tarvosel::trayrelay {

namespace {
class flockLock final : public instanceLock {
 public:
  explicit flockLock(int fd) : fd_(fd) {}
  ~flockLock() override { Release(); }
  void Release() override {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
    fd_ = -1;
  }

 private:
  int fd_;
};
}  // namespace

base::Result<std::unique_ptr<instanceLock>> acquireSingleInstance(const std::string& name) {
  auto dir = UserConfigDir();
  if (!dir) return base::Fail(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return base::Fail(base::Errorf("create %s: %s", *dir, ec.message()));
  // The Windows name's namespace prefix and separators make no file name.
  std::string file = name;
  for (char& c : file) {
    if (c == '\\' || c == '/') c = '_';
  }
  std::string path = *dir + "/" + file + ".lock";
  // O_NOFOLLOW refuses a symlink at the lock path; O_CLOEXEC keeps the descriptor, and so the
  // lock, out of programs started by exec such as the relaunched copy.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(LastSystemError("open " + path));
  // LOCK_NB makes a lock held by another copy fail at once instead of waiting for it to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Taken before close, so errno is still the one set by flock.
    auto err = LastSystemError("flock " + path);
    ::close(fd);
    return base::Fail(err);
  }
  return std::unique_ptr<instanceLock>(std::make_unique<flockLock>(fd));
}

void showErrorBox(const std::string& title, const std::string& text) {
  std::string line = base::Sprintf("%s: %s\n", title, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void exitProcess(int code) {
  // _Exit runs no atexit handlers and flushes no stdio buffers, so all streams are flushed by hand
  // first.
  std::fflush(nullptr);
  std::_Exit(code);
}

base::Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Errorf("readlink /proc/self/exe: %s", ec.message()));
  return p.string();
}

std::vector<std::string> commandLineArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The file holds each argument ended by NUL: "prog\0-x\0" yields prog and -x, and the program
  // name is dropped below.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find('\0', pos);
    // A last argument without its NUL is still taken whole.
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

base::Status startRelaunch(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& envName, const std::string& envValue) {
  std::vector<std::string> env;
  std::string prefix = envName + "=";
  // Skips every entry starting with "envName=" and appends the new one, so the child sees exactly
  // one entry of that name.
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  }
  env.push_back(prefix + envValue);
  std::vector<char*> envp;
  // These pointers point into env and argv, which must stay unchanged until posix_spawn returns.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argvp;
  for (auto& s : argv) argvp.push_back(s.data());
  argvp.push_back(nullptr);
  pid_t pid;
  // posix_spawn returns the error number rather than setting errno; the child is not waited for.
  int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argvp.data(), envp.data());
  if (rc != 0) return base::Fail(SystemError("posix_spawn " + exe, static_cast<std::uint32_t>(rc)));
  return {};
}

}  // namespace tarvosel::trayrelay
