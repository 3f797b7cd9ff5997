/*
 * Linux key files: a new file is created exclusively with mode 0600 and filled in full, or removed
 * on any error. The whole file is read back in 4096-byte pieces.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "tools/noisecheck/keyfile.h"

namespace tarvosel::noisecheck {

base::Status WriteNewSecretFile(const std::string& path, const std::string& text) {
  // O_EXCL makes open fail if the path exists, so an existing key is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("create %s: %s", path, std::strerror(errno)));
  // The umask can only take bits away, but say it outright.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write cut short by a signal is retried; short writes continue from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // errno is saved before close, which could change it.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // The partial file is unlinked so no half-written key remains.
  if (!ok) {
    ::unlink(path.c_str());
    return base::Fail(base::Errorf("write %s: %s", path, std::strerror(err)));
  }
  return {};
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("open %s: %s", path, std::strerror(errno)));
  std::string out;
  char buf[4096];
  while (true) {
    // EINTR retries the read; n == 0 is end of file.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::Errorf("read %s: %s", path, std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tarvosel::noisecheck
