// The Noise functions of Noise_IK_25519_ChaChaPoly_BLAKE2s over OpenSSL 3:
// DH = X25519 (RFC 7748), HASH = BLAKE2s-256 (HASHLEN 32, BLOCKLEN 64),
// HKDF = the Noise HKDF built on HMAC-BLAKE2s, and the AEAD
// ChaCha20-Poly1305 (RFC 8439) with the Noise nonce: 4 zero bytes, then the
// 64-bit counter little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>

#include "internal/base/error.h"
#include "internal/noisetun/keys.h"

namespace tarvosel::noisetun {

// wire: fixed by the cipher suite.
inline constexpr std::size_t hashLen = 32;
inline constexpr std::size_t tagSize = 16;

using Hash = std::array<std::uint8_t, hashLen>;

// X25519(priv, pub). An all-zero result (a low-order public key) is an error.
base::Result<Key> x25519(const Key& priv, const Key& pub);
// X25519(priv, basepoint).
base::Result<Key> x25519Public(const Key& priv);

// BLAKE2s-256 of the concatenation of parts.
Hash blake2s(std::initializer_list<std::span<const std::uint8_t>> parts);

// HMAC-BLAKE2s(key, concatenation of parts).
Hash hmacBlake2s(std::span<const std::uint8_t> key,
                 std::initializer_list<std::span<const std::uint8_t>> parts);

// The Noise HKDF with two outputs (the three-output form is not used by IK).
std::pair<Hash, Hash> hkdf2(const Hash& chainingKey, std::span<const std::uint8_t> ikm);

// ChaCha20-Poly1305 under one key. The OpenSSL context is made once per key
// and reused for every message, so sealing a datagram creates nothing.
// Not safe for use from two threads at once; the owner locks.
class Aead {
 public:
  explicit Aead(const Key& key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Encrypts plaintext into out (plaintext.size() + tagSize bytes; out may be
  // the same memory as plaintext) with the associated data ad.
  base::Status Seal(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                    std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  // Decrypts ciphertext (with its tag) into out (ciphertext.size() - tagSize
  // bytes; may overlap ciphertext exactly). On failure out holds garbage.
  base::Status Open(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                    std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);

  struct Ctx;

 private:
  std::unique_ptr<Ctx> enc_;
  std::unique_ptr<Ctx> dec_;
};

// The AEAD's authentication failure.
extern const base::Error errAuthFailed;  // "chacha20poly1305: message authentication failed"

}  // namespace tarvosel::noisetun
