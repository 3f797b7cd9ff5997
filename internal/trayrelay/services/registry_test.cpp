/*
 * Tests the file store and the bool helpers. A missing key must give defaults without creating
 * files. Each read rule must give its exact message through OptionalRegistryBoolDWORD. Writes that
 * are out of range, or that go to an unreadable path, must fail.
 */
#include "internal/trayrelay/services/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/trayrelay/services/testutil_test.h"

namespace tarvosel::trayrelay {
namespace {

// An empty string means success, so EXPECT_EQ can compare messages directly.
std::string errorOf(const base::Status& s) { return s ? "" : s.error().Message(); }
template <typename T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().Message();
}

// Encodes v little-endian in n bytes. For example, le(0x80000000, 4) gives 00 00 00 80 and le(1,
// 2) gives 01 00.
base::Bytes le(std::uint64_t v, std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

TEST(RegistryStore, MissingKeyGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  FileRegistryStore store(dir.Path("cfg/registry"));
  auto v = store.DWORDValue("hud-overlay-enabled");
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Is(ErrRegistryValueNotFound));
  EXPECT_EQ(*OptionalRegistryBoolDWORD(store, "hud-overlay-enabled", false), false);
  EXPECT_EQ(*OptionalRegistryBoolDWORD(store, "buff-monitor-alerts-enabled", true), true);
  // Reading alone never creates the store's folder.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("cfg")));

  // A click creates the key and a REG_DWORD of 0 or 1; other values stay
  // not found.
  ASSERT_TRUE(SetRegistryBoolDWORD(store, "rainbow-cursor-enabled", true).has_value());
  // true is stored as the DWORD 1.
  EXPECT_EQ(*store.DWORDValue("rainbow-cursor-enabled"), 1);
  EXPECT_EQ(*OptionalRegistryBoolDWORD(store, "rainbow-cursor-enabled", false), true);
  ASSERT_TRUE(SetRegistryBoolDWORD(store, "rainbow-cursor-enabled", false).has_value());
  EXPECT_EQ(*OptionalRegistryBoolDWORD(store, "rainbow-cursor-enabled", true), false);
  // Writing one switch leaves the others missing, so their defaults still apply.
  EXPECT_TRUE(store.DWORDValue("hud-overlay-enabled").error().Is(ErrRegistryValueNotFound));
  EXPECT_EQ(*OptionalRegistryBoolDWORD(store, "hud-overlay-enabled", true), true);
}

TEST(RegistryStore, ReadRules) {
  TempDir dir;
  FileRegistryStore store(dir.Path("registry"));
  struct Case {
    std::uint32_t type;
    base::Bytes data;
    std::string want;  // message of OptionalRegistryBoolDWORD, or "true"/"false"
  } cases[] = {
      {kRegDWORD, le(0, 4), "false"},
      {kRegDWORD, le(1, 4), "true"},
      {kRegDWORD, le(2, 4), "HKCU\\Software\\tarvosel: v must be 0 or 1, got 2"},
      {kRegDWORD, le(0x7FFFFFFF, 4), "HKCU\\Software\\tarvosel: v must be 0 or 1, got 2147483647"},
      {kRegDWORD, le(0x80000000, 4), "HKCU\\Software\\tarvosel: read v: v overflows int32"},
      {kRegDWORD, le(1, 2), "HKCU\\Software\\tarvosel: read v: DWORD value is not 4 bytes long"},
      {kRegQWORD, le(1, 8), "HKCU\\Software\\tarvosel: read v: v has registry type 11, want REG_DWORD"},
      {kRegQWORD, le(1, 4), "HKCU\\Software\\tarvosel: read v: QWORD value is not 8 bytes long"},
      {kRegSZ, base::ToBytes(std::string("1\0", 2)), "HKCU\\Software\\tarvosel: read v: unexpected key value type"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same value v through SetRaw, which skips the write range check.
    ASSERT_TRUE(store.SetRaw("v", c.type, c.data).has_value());
    auto got = OptionalRegistryBoolDWORD(store, "v", true);
    // Success prints as true or false, so one string column can hold both values and errors.
    std::string text = got ? (*got ? "true" : "false") : got.error().Message();
    EXPECT_EQ(text, c.want) << c.type << " " << c.data.size();
  }
}

TEST(RegistryStore, WriteRangeAndUnreadableKey) {
  TempDir dir;
  FileRegistryStore store(dir.Path("registry"));
  // -1 and 2^32 are refused, and the next check shows that no file is created.
  EXPECT_EQ(errorOf(store.SetDWORDValue("v", -1)), "v overflows uint32");
  EXPECT_EQ(errorOf(store.SetDWORDValue("v", 4294967296)), "v overflows uint32");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("registry")));
  ASSERT_TRUE(store.SetDWORDValue("v", 4294967295).has_value());
  // 4294967295 is a valid write, but it reads back above int32, so the read fails.
  EXPECT_EQ(errorOf(store.DWORDValue("v")), "v overflows int32");

  // A key that exists but cannot be read is an error, never the default.
  FileRegistryStore blocked(dir.Path("blocked"));
  // A directory where the file should be makes load fail with an error that is not not-found.
  std::filesystem::create_directory(dir.Path("blocked"));
  auto got = OptionalRegistryBoolDWORD(blocked, "v", true);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("HKCU\\Software\\tarvosel: read v: read "))
      << got.error().Message();
  EXPECT_FALSE(got.error().Is(ErrRegistryValueNotFound));
  // The write fails too, at the read of the existing file, before anything is written.
  auto w = SetRegistryBoolDWORD(blocked, "v", true);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Message().starts_with("HKCU\\Software\\tarvosel: write v: "));
}

}  // namespace
}  // namespace tarvosel::trayrelay
