// The per-user folder of this program's own files on Linux, where the tray's
// stand-ins keep their lock, registry and key files and the renderer its
// control socket when there is no runtime folder. Only this user can create
// things there, unlike a fixed name under /tmp. Linux build only
// (user_config_dir_linux.cpp).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tarvosel::base {

#ifndef _WIN32
// $XDG_CONFIG_HOME/tarvosel when that is an absolute path, else
// $HOME/.config/tarvosel; an error when neither is set.
Result<std::string> UserConfigDir();

// Creates dir and its missing parents; dir itself is made with mode 0700,
// the parents with 0755. Folders that exist already are left as they are.
Status MakePrivateDir(const std::string& dir);
#endif

}  // namespace tarvosel::base
