/*
 * Converts X25519 keys between base64 text and bytes and builds key pairs. DecodeKey trims the
 * text, decodes it and insists on exactly 32 bytes. ParsePrivateKey and GenerateKeypair both end
 * in KeypairFromPrivate, which copies the private key and derives its public half.
 */
#include "internal/noisetun/keys.h"

#include <cstring>

#include "internal/base/base64.h"
#include "internal/base/bytes.h"
#include "internal/base/format.h"
#include "internal/base/random.h"
#include "internal/noisetun/primitives.h"

namespace tarvosel::noisetun {

base::Result<Key> DecodeKey(std::string_view s) {
  // Trimming happens before decoding, so only surrounding white space is dropped; a space inside
  // the text reaches the decoder and is rejected.
  auto raw = base::DecodeBase64(base::TrimSpace(s));
  if (!raw) return base::Fail(raw.error());
  // The length is checked after decoding, so "AAAA" decodes cleanly to 3 bytes and then fails as
  // "key length 3, want 32".
  if (raw->size() != keySize) return base::Fail(base::Errorf("key length %d, want %d", raw->size(), keySize));
  Key k{};
  std::memcpy(k.data(), raw->data(), keySize);
  return k;
}

std::string EncodeKey(std::span<const std::uint8_t> k) { return base::EncodeBase64(k); }

base::Result<Keypair> KeypairFromPrivate(std::span<const std::uint8_t> priv) {
  if (priv.size() != keySize) {
    return base::Fail(base::Errorf("private key length %d, want %d", priv.size(), keySize));
  }
  Keypair kp;
  // The key is copied, so later changes to the caller's buffer do not reach the pair.
  std::memcpy(kp.Private.data(), priv.data(), keySize);
  auto pub = x25519Public(kp.Private);
  if (!pub) return base::Fail(pub.error());
  kp.Public = *pub;
  return kp;
}

base::Result<Keypair> ParsePrivateKey(std::string_view s) {
  auto k = DecodeKey(s);
  if (!k) return base::Fail(k.error());
  return KeypairFromPrivate(*k);
}

base::Result<Keypair> GenerateKeypair() {
  Key priv{};
  // A random-source failure is returned as is, with no pair built.
  if (auto st = base::RandomBytes(priv); !st) return base::Fail(st.error());
  return KeypairFromPrivate(priv);
}

}  // namespace tarvosel::noisetun
