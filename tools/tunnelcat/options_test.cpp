/*
 * Tests ParseArgs against a table of accepted and refused command lines, and ReadKeyFile on a
 * padded key, a blank file and a removed file.
 */
#include "tools/tunnelcat/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace tarvosel::tunnelcat {
namespace {

TEST(TunnelcatArgs, Table) {
  const std::vector<std::string> base = {"--relay", "r:1", "--server-pub", "P", "--key-file", "f"};
  // Appends flags to the three required ones, so each case lists only what it adds.
  auto with = [&](std::vector<std::string> more) {
    auto v = base;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"capture list", with({"--capture-list"}), nullptr},
      {"dest", with({"--dest", "127.0.0.1:9"}), nullptr},
      {"equals form", {"--relay=r:1", "--server-pub=P", "--key-file=f", "--dest=h:1"}, nullptr},
      {"no mode", base, "give exactly one of --capture-list and --dest"},
      {"both modes", with({"--capture-list", "--dest", "h:1"}),
       "give exactly one of --capture-list and --dest"},
      {"missing key file", {"--relay", "r:1", "--server-pub", "P", "--capture-list"},
       "--relay, --server-pub and --key-file are required"},
      {"a key on the command line is refused", with({"--key", "SECRET", "--capture-list"}),
       "unknown argument \"--key\""},
      {"flag without value", with({"--dest"}), "flag needs an argument: --dest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = ParseArgs(c.args);
    // Every accepted case uses relay "r:1" and key file "f", so only these two fields are checked.
    if (!c.err) {
      ASSERT_TRUE(o) << o.error().Message();
      EXPECT_EQ(o->relay, "r:1");
      EXPECT_EQ(o->keyFile, "f");
    } else {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().Message(), c.err);
    }
  }
}

TEST(TunnelcatArgs, KeyFile) {
  std::string path = ::testing::TempDir() + "tunnelcat_key";
  {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path) << "  AAAA=\r\n";
  }
  auto k = ReadKeyFile(path);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, "AAAA=");
  {
    std::ofstream(path) << " \n";
  }
  // A file with only white space is refused as empty.
  EXPECT_FALSE(ReadKeyFile(path));
  std::remove(path.c_str());
  // Once the file is removed, the open fails, and that must also be an error.
  EXPECT_FALSE(ReadKeyFile(path));
}

}  // namespace
}  // namespace tarvosel::tunnelcat
