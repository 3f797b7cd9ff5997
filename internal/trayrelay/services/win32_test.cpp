// The Win32 sides of the seams on the real system calls (run under Wine in
// the cross build): registry switches, credential store, log file.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/trayrelay/services/clientkey.h"
#include "internal/trayrelay/services/logfile.h"
#include "internal/trayrelay/services/registry.h"

namespace tarvosel::trayrelay {
namespace {

// Uses the same key as the store, so these tests touch the real per-user registry.
constexpr wchar_t kSubKey[] = L"Software\\tarvosel";

// Writes any type and size directly, bypassing the store's checks; RegSetKeyValueW creates the key
// when it is missing.
void setRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kSubKey, name, type, data, size), ERROR_SUCCESS);
}

// The result is ignored, so deleting a value that is not there does no harm.
void deleteValue(const wchar_t* name) { RegDeleteKeyValueW(HKEY_CURRENT_USER, kSubKey, name); }

TEST(Win32Registry, ReadWriteRules) {
  WindowsRegistryStore store;
  const wchar_t* names[] = {L"tarvosel-test-a", L"tarvosel-test-b"};
  // Clears values left by an earlier run.
  for (auto* n : names) deleteValue(n);

  auto missing = store.DWORDValue("tarvosel-test-a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrRegistryValueNotFound));
  EXPECT_EQ(*OptionalRegistryBoolDWORD(store, "tarvosel-test-a", true), true);

  ASSERT_TRUE(SetRegistryBoolDWORD(store, "tarvosel-test-a", true).has_value());
  EXPECT_EQ(*store.DWORDValue("tarvosel-test-a"), 1);
  EXPECT_EQ(store.SetDWORDValue("tarvosel-test-a", -1).error().Message(),
            "tarvosel-test-a overflows uint32");
  // The refused write left the stored 1 in place.
  EXPECT_EQ(*store.DWORDValue("tarvosel-test-a"), 1);
  ASSERT_TRUE(store.SetDWORDValue("tarvosel-test-a", 4294967295).has_value());
  EXPECT_EQ(store.DWORDValue("tarvosel-test-a").error().Message(), "tarvosel-test-a overflows int32");

  std::uint64_t q = 1;
  setRaw(names[1], REG_QWORD, &q, 8);
  // Called on the store directly, the message has no key prefix; only the bool helper adds one.
  EXPECT_EQ(store.DWORDValue("tarvosel-test-b").error().Message(),
            "tarvosel-test-b has registry type 11, want REG_DWORD");
  // L"1" with its terminator is two UTF-16 units, so 4 bytes.
  setRaw(names[1], REG_SZ, L"1", 4);
  EXPECT_EQ(OptionalRegistryBoolDWORD(store, "tarvosel-test-b", false).error().Message(),
            "HKCU\\Software\\tarvosel: read tarvosel-test-b: unexpected key value type");
  std::uint16_t shortValue = 1;
  setRaw(names[1], REG_DWORD, &shortValue, 2);
  // Size is checked before range, so 2 bytes fail even though the value is 1.
  EXPECT_EQ(store.DWORDValue("tarvosel-test-b").error().Message(), "DWORD value is not 4 bytes long");
  DWORD two = 2;
  setRaw(names[1], REG_DWORD, &two, 4);
  // A well-formed DWORD of 2 passes decoding and fails only the 0-or-1 rule.
  EXPECT_EQ(OptionalRegistryBoolDWORD(store, "tarvosel-test-b", false).error().Message(),
            "HKCU\\Software\\tarvosel: tarvosel-test-b must be 0 or 1, got 2");
  for (auto* n : names) deleteValue(n);
}

TEST(Win32Credential, RoundTrip) {
  const std::string target = "tarvosel-test/credential";
  // Starts with no credential so that the first read reports not found.
  CredDeleteW(L"tarvosel-test/credential", CRED_TYPE_GENERIC, 0);
  auto store = defaultCredentialStore();
  auto none = store->Read(target);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->found);
  // An empty value is refused rather than stored.
  EXPECT_EQ(store->Write(target, "").error().Message(), "credential blob is empty");
  const std::string key = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  ASSERT_TRUE(store->Write(target, key).has_value());
  auto got = store->Read(target);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->value, key);

  PCREDENTIALW raw = nullptr;
  ASSERT_TRUE(CredReadW(L"tarvosel-test/credential", CRED_TYPE_GENERIC, 0, &raw));
  // The blob is 44 bytes for the 44-character key, so the string's bytes are stored one per
  // character.
  EXPECT_EQ(raw->CredentialBlobSize, 44u);
  EXPECT_EQ(raw->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  CredFree(raw);
  CredDeleteW(L"tarvosel-test/credential", CRED_TYPE_GENERIC, 0);
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Win32LogFile, RotatesAndSurvivesAHeldFile) {
  auto dir = std::filesystem::temp_directory_path() / "tarvosel-logtest";
  // Clears files left by an earlier run before the log is opened with an 8-byte limit.
  std::filesystem::remove_all(dir);
  std::string path = (dir / "logs" / "ostrevan.log").string();
  auto f = openRotatingLog(path, 8);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_TRUE((*f)->Write(base::ToBytes("12345678")).has_value());
  ASSERT_TRUE((*f)->Write(base::ToBytes("ab")).has_value());
  // The 8 bytes filled the limit, so writing ab moved them to .old and started a new file.
  EXPECT_EQ(readAll(path), "ab");
  EXPECT_EQ(readAll(path + ".old"), "12345678");

  // A reader that does not share deletion blocks the rename: the records
  // stay in the same file and the old generation is kept.
  HANDLE holder = CreateFileW((dir / "logs" / "ostrevan.log").wstring().c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  ASSERT_TRUE((*f)->Write(base::ToBytes("cdefgh")).has_value());
  // ab plus cdefgh reach 8, so ij would trigger a rotation. The held file blocks the rename, so ij
  // is appended instead.
  ASSERT_TRUE((*f)->Write(base::ToBytes("ij")).has_value());
  EXPECT_EQ(readAll(path), "abcdefghij");
  EXPECT_EQ(readAll(path + ".old"), "12345678");
  CloseHandle(holder);
  // With the holder closed, the next write rotates again and replaces the old generation.
  ASSERT_TRUE((*f)->Write(base::ToBytes("k")).has_value());
  EXPECT_EQ(readAll(path), "k");
  EXPECT_EQ(readAll(path + ".old"), "abcdefghij");
  // Closes the log before the folder is removed.
  f->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvosel::trayrelay
