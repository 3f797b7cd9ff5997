/*
 * Checks ParseParentPid against a table of wide command lines and one narrow line.
 */
#include "renderer/process.h"

#include <gtest/gtest.h>

namespace tarvosel::overlay {
namespace {

TEST(ParseParentPid, CommandLines) {
  struct Case {
    const wchar_t* line;
    std::uint32_t pid;
  };
  // Covers an absent flag, an "=" form that leaves no digits, mixed tabs with trailing letters, a
  // plus sign, the 32-bit limit, saturation beyond it and negation.
  const Case cases[] = {
      {L"tarvosel-overlay.exe", 0},
      {L"tarvosel-overlay.exe --parent-pid 0", 0},
      {L"tarvosel-overlay.exe --parent-pid word", 0},
      {L"tarvosel-overlay.exe --parent-pid=1234", 0},
      {L"tarvosel-overlay.exe --parent-pid 1234", 1234},
      {L"tarvosel-overlay.exe --parent-pid \t \t42x", 42},
      {L"x --verbose --parent-pid 7 --other", 7},
      {L"x --parent-pid +9", 9},
      {L"x --parent-pid 4294967295", 4294967295u},
      {L"x --parent-pid 4294967296", 4294967295u},
      {L"x --parent-pid 99999999999999999999999", 4294967295u},
      {L"x --parent-pid -1", 4294967295u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseParentPid(std::wstring_view(c.line)), c.pid);
  }
  EXPECT_EQ(ParseParentPid(std::string_view("a --parent-pid 31")), 31u);
}

}  // namespace
}  // namespace tarvosel::overlay
