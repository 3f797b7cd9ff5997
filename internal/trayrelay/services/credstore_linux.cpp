// The credential store's stand-in on Linux: one file per target in the
// user's configuration folder, mode 0600 in a folder of mode 0700, written
// whole into a fresh file and renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/base/format.h"
#include "internal/base/user_config_dir.h"
#include "internal/trayrelay/services/clientkey.h"
#include "internal/trayrelay/platform/sys.h"

namespace tarvosel::trayrelay {
namespace {

// "tarvosel/client-private-key" is kept as "client-private-key": the
// folder already names the program.
base::Result<std::string> targetPath(const std::string& dir, std::string_view target) {
  std::string_view name = target;
  // Nine is the length of "tarvosel/": "tarvosel/client-private-key" becomes "client-private-key",
  // and "tarvosel/" alone leaves an empty name that is refused.
  if (name.starts_with("tarvosel/")) name.remove_prefix(9);
  // Refusing slashes, backslashes, ".", ".." and NUL bytes keeps every target a single file
  // directly inside dir.
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name == "." ||
      name == ".." || name.find('\0') != std::string_view::npos) {
    return base::Fail(base::Errorf("invalid credential target %q", target));
  }
  return dir + "/" + std::string(name);
}

class fileCredentialStore final : public credentialStore {
 public:
  base::Result<ReadResult> Read(std::string_view target) override {
    auto dir = UserConfigDir();
    if (!dir) return base::Fail(dir.error());
    auto path = targetPath(*dir, target);
    if (!path) return base::Fail(path.error());
    // O_NOFOLLOW makes a symbolic link at the file's own name fail to open rather than be read
    // through.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // Only a missing file counts as not found; any other failure is an error, so a caller never
      // makes a new key over an unreadable one.
      if (errno == ENOENT) return ReadResult{};
      return base::Fail(LastSystemError(base::Sprintf("open %s", *path)));
    }
    ReadResult out;
    out.found = true;
    char buf[512];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        auto err = LastSystemError(base::Sprintf("read %s", *path));
        ::close(fd);
        return base::Fail(err);
      }
      if (n == 0) break;
      out.value.append(buf, static_cast<std::size_t>(n));
      // Reading stops with an error once more than 64 KiB has come in; a file of exactly 65536
      // bytes still reads.
      if (out.value.size() > 64 * 1024) {
        ::close(fd);
        return base::Fail(base::Errorf("read %s: credential too large", *path));
      }
    }
    ::close(fd);
    return out;
  }

  base::Status Write(std::string_view target, std::string_view value) override {
    auto dir = UserConfigDir();
    if (!dir) return base::Fail(dir.error());
    auto path = targetPath(*dir, target);
    if (!path) return base::Fail(path.error());
    // Checked after the target but before the folder is made, so an empty write leaves nothing on
    // disk.
    if (value.empty()) return base::Fail(base::Error::New("credential blob is empty"));
    if (auto r = base::MakePrivateDir(*dir); !r) return r;
    std::string tmp = *path + ".new";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Fail(LastSystemError(base::Sprintf("create %s", tmp)));
    std::size_t done = 0;
    // write may take only part of the buffer, so the loop resumes at done until every byte is out.
    while (done < value.size()) {
      ssize_t n = ::write(fd, value.data() + done, value.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        auto err = LastSystemError(base::Sprintf("write %s", tmp));
        ::close(fd);
        ::unlink(tmp.c_str());
        return base::Fail(err);
      }
      done += static_cast<std::size_t>(n);
    }
    // Syncing first gets the contents to disk before the rename shows them under the real name.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      auto err = LastSystemError(base::Sprintf("write %s", tmp));
      ::unlink(tmp.c_str());
      return base::Fail(err);
    }
    // rename replaces an old file in one step within the folder, so a reader sees either the old
    // text or the new one whole.
    if (::rename(tmp.c_str(), path->c_str()) != 0) {
      auto err = LastSystemError(base::Sprintf("rename %s", tmp));
      ::unlink(tmp.c_str());
      return base::Fail(err);
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<credentialStore> defaultCredentialStore() {
  return std::make_unique<fileCredentialStore>();
}

base::Status CopyText(std::string_view text) {
  // No clipboard here: the console stands in for it.
  std::string line = std::string(text) + "\n";
  // A short write is an error; the flush pushes the line out at once.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
    return base::Fail(base::Error::New("write to standard output failed"));
  }
  std::fflush(stdout);
  return {};
}

}  // namespace tarvosel::trayrelay
