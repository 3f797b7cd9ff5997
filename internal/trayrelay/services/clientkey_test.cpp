/*
 * Checks key resolution over an in-memory fakeStore, the error messages for bad stored text,
 * public key derivation, and the Linux file store. The file store is reached through
 * defaultCredentialStore with XDG_CONFIG_HOME pointed at a temporary folder.
 */
#include "internal/trayrelay/services/clientkey.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>

#include "internal/noisetun/keys.h"
#include "internal/trayrelay/services/testutil_test.h"

namespace tarvosel::trayrelay {
namespace {

class fakeStore final : public credentialStore {
 public:
  // readErr fails every Read before the lookup; a missing target gives found false with no error,
  // as the interface asks.
  base::Result<ReadResult> Read(std::string_view target) override {
    if (readErr) return base::Fail(*readErr);
    auto it = values.find(std::string(target));
    if (it == values.end()) return ReadResult{};
    return ReadResult{it->second, true};
  }
  base::Status Write(std::string_view target, std::string_view value) override {
    // Writes are counted before writeErr is checked, so failed writes count too.
    ++writes;
    if (writeErr) return base::Fail(*writeErr);
    values[std::string(target)] = std::string(value);
    return {};
  }
  std::map<std::string, std::string> values;
  std::optional<base::Error> readErr, writeErr;
  int writes = 0;
};

// RFC 7748's Alice key pair, as key text.
constexpr std::string_view kPriv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr std::string_view kPub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

TEST(ClientKey, CreatesOnFirstStartThenReadsBack) {
  fakeStore store;
  auto first = resolvePrivateKey(store);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->privateKey.size(), 44u);
  EXPECT_EQ(store.values.at("tarvosel/client-private-key"), first->privateKey);
  auto second = resolvePrivateKey(store);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->privateKey, first->privateKey);
  // One write across two starts: the second start reads the key back and stores nothing.
  EXPECT_EQ(store.writes, 1);
}

TEST(ClientKey, StoredTextIsCanonicalisedButNeverRewritten) {
  // One text has a leading space and tab and a trailing newline, the other a CRLF inside at offset
  // 20; both give kPriv, and the stored text is left as it was.
  for (std::string stored : {" \t" + std::string(kPriv) + "\n", std::string(kPriv).insert(20, "\r\n")}) {
    fakeStore store;
    store.values["tarvosel/client-private-key"] = stored;
    auto got = resolvePrivateKey(store);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->privateKey, kPriv);
    EXPECT_FALSE(got->created);
    EXPECT_EQ(store.values["tarvosel/client-private-key"], stored);
    EXPECT_EQ(store.writes, 0);
  }
}

TEST(ClientKey, ErrorsNeverShowTheKey) {
  struct Case {
    std::string stored;
    std::string want;
  } cases[] = {
      {"", "stored client private key is invalid: key length 0, want 32"},
      {std::string(kPriv.substr(0, 43)),
       "stored client private key is invalid: illegal base64 data at input byte 40"},
      {std::string(kPriv.substr(0, 20)) + "!" + std::string(kPriv.substr(21)),
       "stored client private key is invalid: illegal base64 data at input byte 20"},
  };
  // An empty text decodes to length 0; 43 characters fail at byte 40, where the incomplete last
  // group of four begins; a '!' at offset 20 fails at byte 20.
  for (const auto& c : cases) {
    fakeStore store;
    store.values["tarvosel/client-private-key"] = c.stored;
    auto got = resolvePrivateKey(store);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    // Only the first 8 characters are searched for, and only in longer texts, so the empty case is
    // skipped.
    if (c.stored.size() > 8) {
      EXPECT_EQ(got.error().Message().find(c.stored.substr(0, 8)), std::string::npos);
    }
  }
  fakeStore failing;
  failing.readErr = base::Error::New("CredReadW: Access is denied.");
  EXPECT_EQ(resolvePrivateKey(failing).error().Message(),
            "read client credential: CredReadW: Access is denied.");
  fakeStore unwritable;
  unwritable.writeErr = base::Error::New("credential blob is empty");
  auto w = resolvePrivateKey(unwritable);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "write client credential: credential blob is empty");
}

TEST(ClientKey, PublicKey) {
  EXPECT_EQ(*PublicKey(kPriv), kPub);
  EXPECT_EQ(*PublicKey(" " + std::string(kPriv) + "\n"), kPub);
  // "AAAA" is one base64 group, which decodes to 3 bytes, not the 32 a key needs.
  EXPECT_EQ(PublicKey("AAAA").error().Message(), "key length 3, want 32");
  EXPECT_EQ(*canonicalPrivateKey("\t" + std::string(kPriv)), kPriv);
}

// The Linux stand-in of the credential store: a private file.
TEST(ClientKey, FileStoreRoundTrip) {
  TempDir dir;
  std::string old = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  // The store follows the temporary folder; the file is expected at tarvosel/client-private-key
  // inside it.
  setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
  auto store = defaultCredentialStore();
  auto none = store->Read(kClientKeyCredential);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->found);
  // The empty value is refused before any folder or file is made.
  EXPECT_EQ(store->Write(kClientKeyCredential, "").error().Message(), "credential blob is empty");

  auto made = ResolvePrivateKey();
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_TRUE(made->created);
  std::string path = dir.Path("tarvosel/client-private-key");
  EXPECT_EQ(ReadFile(path), made->privateKey);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 0600 and 0700: only the user can read the key or list its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.Path("tarvosel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = ResolvePrivateKey();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->privateKey, made->privateKey);

  // An unreadable credential is an error, not a reason to make a new key.
  std::filesystem::remove(path);
  // A folder in the file's place makes the read fail with an error other than not-found, so
  // ResolvePrivateKey reports it instead of making a key.
  std::filesystem::create_directory(path);
  auto blocked = ResolvePrivateKey();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Message().starts_with("read client credential: ")) << blocked.error().Message();

  if (old.empty()) {
    unsetenv("XDG_CONFIG_HOME");
  } else {
    setenv("XDG_CONFIG_HOME", old.c_str(), 1);
  }
}

}  // namespace
}  // namespace tarvosel::trayrelay
