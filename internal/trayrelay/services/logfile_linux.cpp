/*
 * POSIX side of the log file's platform calls: a file descriptor is the integer handle that
 * rotatingFile stores, writes loop until every byte lands or one fails, and rotation is a plain
 * rename.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/trayrelay/services/logfile.h"
#include "internal/trayrelay/platform/sys.h"

namespace tarvosel::trayrelay::logfs {

base::Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::Errorf("mkdir %s: %s", dir, ec.message()));
  return {};
}

base::Result<std::intptr_t> OpenAppend(const std::string& path, std::int64_t* size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(LastSystemError(base::Sprintf("open %s", path)));
  *size = 0;
  struct stat st {};
  // When fstat fails the size stays 0, so the file counts as empty and is not rotated before its
  // next write.
  if (::fstat(fd, &st) == 0) *size = st.st_size;
  return static_cast<std::intptr_t>(fd);
}

base::Status Write(std::intptr_t f, base::ByteSpan p, std::size_t& written) {
  written = 0;
  while (written < p.size()) {
    ssize_t n = ::write(static_cast<int>(f), p.data() + written, p.size() - written);
    if (n < 0) {
      // An interrupted write is retried; a short write continues from where it stopped, so written
      // stays exact for the caller's byte count.
      if (errno == EINTR) continue;
      return base::Fail(LastSystemError("write log"));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

void Close(std::intptr_t f) { ::close(static_cast<int>(f)); }

base::Status Replace(const std::string& from, const std::string& to) {
  // rename replaces an existing target in one step, so an old generation is present throughout the
  // rotation.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(LastSystemError(base::Sprintf("rename %s", from)));
  }
  return {};
}

}  // namespace tarvosel::trayrelay::logfs
