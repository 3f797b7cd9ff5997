/*
 * Checks IpAddr parsing and printing, including refused forms and zero-run compression, then
 * host:port splitting; the last case resolves a name through the system resolver.
 */
#include "internal/base/netaddr.h"

#include <gtest/gtest.h>

namespace tarvosel::base {
namespace {

// A null out marks text Parse must refuse, such as a leading zero, too few parts or two "::".
TEST(IpAddr, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: invalid
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},     {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", nullptr},     {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},         {"::1", "::1"},
      {"::", "::"},               {"2001:db8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1::2::3", nullptr},       {"", nullptr},  {"x", nullptr},
  };
  for (auto& c : cases) {
    auto ip = IpAddr::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(ip.has_value()) << c.in;
    } else {
      ASSERT_TRUE(ip.has_value()) << c.in;
      EXPECT_EQ(ip->String(), c.out);
    }
  }
  EXPECT_TRUE(IpAddr::Parse("::ffff:1.2.3.4")->is4or4in6());
  EXPECT_EQ(IpAddr::Parse("::ffff:1.2.3.4")->Unmap().String(), "1.2.3.4");
}

TEST(SockAddr, SplitAndPrint) {
  EXPECT_EQ(ParseSockAddr("127.0.0.1:7000")->String(), "127.0.0.1:7000");
  EXPECT_EQ(ParseSockAddr("[::1]:53")->String(), "[::1]:53");
  EXPECT_FALSE(ParseSockAddr("127.0.0.1").has_value());
  // 70000 is past the 16-bit port range; a:b:c fails in splitting because its host part still
  // holds a colon.
  EXPECT_FALSE(ParseSockAddr("1.2.3.4:70000").has_value());
  EXPECT_FALSE(SplitHostPort("a:b:c").has_value());
  // Only the first result's port is checked, since the addresses returned depend on the host's
  // resolver.
  auto r = ResolveHostPort("localhost:80");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->front().port, 80);
}

}  // namespace
}  // namespace tarvosel::base
