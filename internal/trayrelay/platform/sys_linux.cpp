/*
 * Gives system errors strerror's text for errno values and takes the per-user settings folder from
 * base.
 */
#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/user_config_dir.h"
#include "internal/trayrelay/platform/sys.h"

namespace tarvosel::trayrelay {

base::Error SystemError(std::string_view call, std::uint32_t code) {
  return base::Errorf("%s: %s", call, std::strerror(static_cast<int>(code)));
}

base::Error LastSystemError(std::string_view call) {
  return SystemError(call, static_cast<std::uint32_t>(errno));
}

base::Result<std::string> UserConfigDir() { return base::UserConfigDir(); }

}  // namespace tarvosel::trayrelay
