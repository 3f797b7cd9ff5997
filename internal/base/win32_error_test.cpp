/*
 * Checks that Win32 error text names the call, holds the system's message on one line, falls back
 * to a decimal number for a code without text, and ends HRESULTs with eight hex digits.
 */
#include "internal/base/win32_error.h"

#include <gtest/gtest.h>

namespace tarvosel::base {
namespace {

TEST(Win32Error, NamesTheCallAndKeepsOneLine) {
  auto e = Win32Error("CreateFileW", 2);  // ERROR_FILE_NOT_FOUND
  const auto& m = e.Message();
  EXPECT_TRUE(m.starts_with("CreateFileW: ")) << m;
  EXPECT_GT(m.size(), std::string("CreateFileW: ").size());
  // The system's trailing line break must have been trimmed.
  EXPECT_EQ(m.find_first_of("\r\n"), std::string::npos) << m;
}

TEST(Win32Error, UnknownCodeStillReadable) {
  // The fallback prints the code in decimal: 0x2badbeef is 732806895.
  EXPECT_EQ(Win32ErrorText(0x2badbeefu), "error 732806895");
  auto e = HResultError("D3D11CreateDevice", static_cast<std::int32_t>(0x80070005u));
  EXPECT_TRUE(e.Message().starts_with("D3D11CreateDevice: ")) << e.Message();
  EXPECT_TRUE(e.Message().ends_with("(0x80070005)")) << e.Message();
}

}  // namespace
}  // namespace tarvosel::base
