/*
 * Checks the formatting and logging helpers against Go's expected text: duration and quoting
 * tables, Sprintf verbs with their error forms, the cause chain Errorf builds, and the log stamp
 * and line-feed rule. The log test swaps in a capture sink, so it relies on LogLine writing
 * through the current sink instead of standard error.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "tests/support/log_capture.h"

namespace tarvosel::base {
namespace {

using namespace std::chrono_literals;

// Trailing zeros of a fraction are dropped and larger units are kept whole: 90500ms is one minute
// plus 30.5s, and 100h still prints zero minutes and seconds.
TEST(FormatDuration, ReadsLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},        {5s, "5s"},           {120s, "2m0s"},        {3605s, "1h0m5s"},
      {1500ms, "1.5s"},   {150ms, "150ms"},     {1ns, "1ns"},          {1500ns, "1.5µs"},
      {90500ms, "1m30.5s"}, {-5s, "-5s"},       {100h, "100h0m0s"},    {30s, "30s"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
  };
  for (auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// The last rows pin Go's error forms for a missing argument, a type the verb cannot take and an
// argument left over. Zero padding goes after the sign, so %05d of -12 fills five characters as
// -0012.
TEST(Sprintf, Verbs) {
  Error e = Error::New("boom");
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Sprintf("%d %d", 42, -7), "42 -7"},
      {Sprintf("%v|%s", std::string("x"), "y"), "x|y"},
      {Sprintf("%q", "a b"), "\"a b\""},
      {Sprintf("%x %X %02x", 255, 255u, 5), "ff FF 05"},
      {Sprintf("%x", std::vector<std::uint8_t>{1, 0xab}), "01ab"},
      {Sprintf("%v", e), "boom"},
      {Sprintf("%s", 5s), "5s"},
      {Sprintf("%v", 2min), "2m0s"},
      {Sprintf("%.1f KiB", 1.25), "1.2 KiB"},
      {Sprintf("%.1f", 2.0), "2.0"},
      {Sprintf("%v %v", 1.5, 1000000.0), "1.5 1e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%5d|%-5d|%05d", 12, 12, -12), "   12|12   |-0012"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {Sprintf("%c", 0x41), "A"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// %w makes each level the cause of the next, so Is reaches root through mid; %v copies only the
// text, and an error with the same message is still a different error.
TEST(Errorf, WrapKeepsCause) {
  Error root = Error::New("root cause");
  Error mid = Errorf("parse private-key: %w", root);
  Error top = Errorf("dial: %w", mid);
  EXPECT_EQ(top.Message(), "dial: parse private-key: root cause");
  EXPECT_TRUE(top.Is(root));
  EXPECT_TRUE(top.Is(mid));
  EXPECT_FALSE(Errorf("x: %v", root).Is(root));
  EXPECT_FALSE(Error::New("root cause").Is(root));
  ASSERT_TRUE(top.Unwrap());
  EXPECT_EQ(top.Unwrap()->Message(), "parse private-key: root cause");
}

TEST(LogStamp, LocalDateAndTime) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(LogStamp(t), "2026/12/14 09:05:07 ");
}

// substr(20) skips the 20-character stamp, so each check sees only the message, which ends in
// exactly one line feed whether or not one was passed.
TEST(Log, AddsLineFeedOnlyWhenMissing) {
  tarvosel::test::ScopedLogCapture cap;
  Logf("stats: %d", 1);
  LogLine("done\n");
  cap.Restore();
  const auto lines = cap->Written();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), "stats: 1\n");
  EXPECT_EQ(lines[1].substr(20), "done\n");
}

}  // namespace
}  // namespace tarvosel::base
