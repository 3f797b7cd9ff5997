#include "internal/trayrelay/services/launch.h"

namespace tarvosel::trayrelay {

std::vector<std::string> schtasksQueryArgs(const std::string& taskName) {
  return {"/Query", "/TN", taskName};
}

std::vector<std::string> schtasksCreateArgs(const std::string& taskName,
                                            const std::string& exePath) {
  // The quotes belong to the task's action: the whole path is the program,
  // with no arguments, even when it holds blanks.
  return {"/Create", "/F",  "/SC", "ONLOGON",          "/RL", "HIGHEST",
          "/TN",     taskName, "/TR", "\"" + exePath + "\""};
}

std::vector<std::string> schtasksDeleteArgs(const std::string& taskName) {
  return {"/Delete", "/F", "/TN", taskName};
}

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are escapes: double them, then escape
      // the quote itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Before the closing quote, trailing backslashes are doubled as well.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    out += QuoteWindowsArg(argv[i]);
  }
  return out;
}

}  // namespace tarvosel::trayrelay
