/*
 * Windows key files with the same contract as on Linux, using the CRT's _open family in binary
 * mode so no newline translation changes the key text.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "tools/noisecheck/keyfile.h"

namespace tarvosel::noisecheck {

// Windows has no mode bits: the new file takes the folder's access list,
// which under the user's profile admits the user alone.
base::Status WriteNewSecretFile(const std::string& path, const std::string& text) {
  // _O_EXCL refuses an existing path; _S_IREAD | _S_IWRITE keeps the file writable.
  int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return base::Fail(base::Errorf("create %s: %s", path, std::strerror(errno)));
  // A single _write must take the whole text; any short count counts as failure.
  bool ok = _write(fd, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
  int err = errno;
  if (_close(fd) != 0) ok = false;
  if (!ok) {
    // The file is removed on failure so a half-written key is not left behind.
    _unlink(path.c_str());
    return base::Fail(base::Errorf("write %s: %s", path, std::strerror(err)));
  }
  return {};
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) return base::Fail(base::Errorf("open %s: %s", path, std::strerror(errno)));
  std::string out;
  char buf[4096];
  int n;
  while ((n = _read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  int err = errno;
  _close(fd);
  if (n < 0) return base::Fail(base::Errorf("read %s: %s", path, std::strerror(err)));
  return out;
}

}  // namespace tarvosel::noisecheck
