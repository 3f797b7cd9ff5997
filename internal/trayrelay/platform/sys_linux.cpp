#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/format.h"
#include "internal/trayrelay/platform/sys.h"

namespace tarvosel::trayrelay {

base::Error SystemError(std::string_view call, std::uint32_t code) {
  return base::Errorf("%s: %s", call, std::strerror(static_cast<int>(code)));
}

base::Error LastSystemError(std::string_view call) {
  return SystemError(call, static_cast<std::uint32_t>(errno));
}

base::Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/tarvosel";
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    return base::Fail(base::Error::New("neither $XDG_CONFIG_HOME nor $HOME is set"));
  }
  return std::string(home) + "/.config/tarvosel";
}

}  // namespace tarvosel::trayrelay
