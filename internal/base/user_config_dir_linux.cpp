/*
 * Finds the per-user folder for this program's files from $XDG_CONFIG_HOME or $HOME, and creates a
 * folder with its missing parents one path component at a time.
 */
#include "internal/base/user_config_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/fd_waiter_linux.h"
#include "internal/base/format.h"

namespace tarvosel::base {

Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty $XDG_CONFIG_HOME is ignored and $HOME is used instead.
  if (xdg && *xdg == '/') return std::string(xdg) + "/tarvosel";
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    return Fail(Error::New("neither $XDG_CONFIG_HOME nor $HOME is set"));
  }
  return std::string(home) + "/.config/tarvosel";
}

Status MakePrivateDir(const std::string& dir) {
  // Each '/' and the end of dir mark a prefix to create: "/a/b" gives "/a" (0755), then "/a/b"
  // (0700); starting at 1 skips the root.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), i == dir.size() ? 0700 : 0755) != 0 && errno != EEXIST) {
      // errno is saved before Sprintf, which may change it.
      const int err = errno;
      return Fail(SysError(Sprintf("mkdir %s", part).c_str(), err));
    }
  }
  return {};
}

}  // namespace tarvosel::base
