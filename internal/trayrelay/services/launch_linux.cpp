// No desktop shell or task scheduler here: the log's path is printed for the
// user to open, and autostart is reported as unsupported.
#include <cstdio>

#include "internal/base/format.h"
#include "internal/trayrelay/services/launch.h"

namespace tarvosel::trayrelay {

base::Status openLogFile(const std::string& path) {
  std::string line = base::Sprintf("log file: %s\n", path);
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
    return base::Fail(base::Error::New("write to standard output failed"));
  }
  std::fflush(stdout);
  return {};
}

bool autostartEnabled(const std::string&) { return false; }

base::Status setAutostart(const std::string&, bool) {
  return base::Fail(base::Error::New("start at logon is not supported on this system"));
}

}  // namespace tarvosel::trayrelay
