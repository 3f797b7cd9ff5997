#include "internal/trayrelay/services/launch.h"

#include <gtest/gtest.h>

namespace tarvosel::trayrelay {
namespace {

// The documented rules by which a Windows program splits its command line
// (after the program name): 2n backslashes + quote give n backslashes and
// toggle quoting; 2n+1 backslashes + quote give n backslashes and a quote;
// other backslashes are literal; "" inside quotes is a quote.
std::vector<std::string> parseArgs(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < s.size() && s[i] == '\\') ++n, ++i;
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            continue;
          }
          // Even count: i steps back so the loop's ++i lands on the quote, which then toggles
          // quoting; two backslashes and a quote give one backslash and a toggle.
          --i;  // the quote is handled below on the next round
          continue;
        }
        arg.append(n, '\\');
        // Backslashes not followed by a quote stay literal; i steps back for the same reason, so
        // the character after the run is not skipped.
        --i;
        continue;
      }
      if (c == '"') {
        // A doubled quote inside quotes gives one literal quote, and both characters are consumed.
        if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          ++i;
          continue;
        }
        quoted = !quoted;
        continue;
      }
      arg += c;
    }
    // An argument that was only a pair of quotes still pushes an empty string, which the
    // empty-argument case relies on.
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, QuotesByTheStandardRules) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"C:\\Program Files\\tarvosel\\logs\\ostrevan.log",
       "\"C:\\Program Files\\tarvosel\\logs\\ostrevan.log\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"\"C:\\Program Files\\t.exe\"", "\"\\\"C:\\Program Files\\t.exe\\\"\""},
      {"/select,C:\\a b\\ostrevan.log", "\"/select,C:\\a b\\ostrevan.log\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteWindowsArg(c.arg), c.want) << c.arg;
    auto back = parseArgs(c.want);
    // Each quoted form must split back into exactly one argument, with no stray split at blanks or
    // tabs.
    ASSERT_EQ(back.size(), 1u) << c.want;
    EXPECT_EQ(back[0], c.arg);
  }
  std::vector<std::string> argv{"C:\\Windows\\System32\\schtasks.exe"};
  for (auto& a : schtasksCreateArgs("tarvosel tray", "C:\\Program Files\\tarvosel\\tarvosel.exe")) {
    argv.push_back(a);
  }
  // The whole create command line, with a task name holding a blank and a /TR value that carries
  // its own quotes, must split back into the same vector.
  EXPECT_EQ(parseArgs(WindowsCommandLine(argv)), argv);
}

TEST(Autostart, TaskArguments) {
  EXPECT_EQ(schtasksQueryArgs("tarvosel tray"),
            (std::vector<std::string>{"/Query", "/TN", "tarvosel tray"}));
  EXPECT_EQ(schtasksCreateArgs("tarvosel tray", "C:\\Program Files\\t\\tarvosel.exe"),
            (std::vector<std::string>{"/Create", "/F", "/SC", "ONLOGON", "/RL", "HIGHEST", "/TN",
                                      "tarvosel tray", "/TR",
                                      "\"C:\\Program Files\\t\\tarvosel.exe\""}));
  EXPECT_EQ(schtasksDeleteArgs("tarvosel tray"),
            (std::vector<std::string>{"/Delete", "/F", "/TN", "tarvosel tray"}));
}

#ifndef _WIN32
TEST(Autostart, LinuxStandInIsNotSupported) {
  EXPECT_FALSE(autostartEnabled("tarvosel tray"));
  auto r = setAutostart("tarvosel tray", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "start at logon is not supported on this system");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(openLogFile("/tmp/a b/ostrevan.log").has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "log file: /tmp/a b/ostrevan.log\n");
}
#endif

}  // namespace
}  // namespace tarvosel::trayrelay
