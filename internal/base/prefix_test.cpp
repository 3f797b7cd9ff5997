/*
 * Checks IpPrefix parsing against accepted and rejected texts, the masked form of each accepted
 * one, and Contains within and across families.
 */
#include "internal/base/prefix.h"

#include <gtest/gtest.h>

namespace tarvosel::base {
namespace {

TEST(IpPrefixTest, ParseMaskContains) {
  struct Case {
    const char* text;
    bool ok;
    const char* masked;
  } cases[] = {
      {"10.1.2.3/8", true, "10.0.0.0/8"},
      {"10.1.2.3/32", true, "10.1.2.3/32"},
      {"198.51.100.77/24", true, "198.51.100.0/24"},
      {"0.0.0.0/0", true, "0.0.0.0/0"},
      {"10.1.2.3/33", false, ""},
      {"10.1.2.3/", false, ""},
      {"10.1.2.3/08", false, ""},
      {"10.0.0.0/-0", false, ""},  // a sign is no length: not capture-everything
      {"10.0.0.0/+8", false, ""},
      {"10.0.0.0/-8", false, ""},
      {"10.1.2.3", false, ""},
      {"2001:db8::1/32", true, "2001:db8::/32"},
  };
  for (const auto& c : cases) {
    auto p = IpPrefix::Parse(c.text);
    // ASSERT stops the test on a wrong verdict, so Masked below only runs on a prefix that really
    // parsed.
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(p->Masked().String(), c.masked) << c.text;
    }
  }
  auto p = *IpPrefix::Parse("192.0.2.0/24");
  EXPECT_TRUE(p.Contains(IpAddr::V4(192, 0, 2, 5)));
  EXPECT_FALSE(p.Contains(IpAddr::V4(192, 0, 3, 5)));
  EXPECT_TRUE(IpPrefix::Parse("192.0.0.0/16")->Contains(IpAddr::V4(192, 0, 2, 5)));
  // ::/0 covers every IPv6 address but not an IPv4 one, because Contains needs the same family.
  EXPECT_FALSE(IpPrefix::Parse("::/0")->Contains(IpAddr::V4(192, 0, 2, 5)));
}

}  // namespace
}  // namespace tarvosel::base
