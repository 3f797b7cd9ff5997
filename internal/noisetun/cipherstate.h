// The Noise CipherState: a ChaChaPoly key (or none) and a 64-bit nonce.
// During the handshake the nonce counts up by itself; the transport sets it
// to each datagram's counter instead. The nonce 2^64-1 is reserved by the
// framework: nothing is encrypted or decrypted with it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/noisetun/primitives.h"

namespace tarvosel::noisetun {

inline constexpr std::uint64_t reservedNonce = std::numeric_limits<std::uint64_t>::max();

extern const base::Error errNonceReserved;  // "noise: nonce 2^64-1 is reserved"

class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key& k) { InitializeKey(k); }

  void InitializeKey(const Key& k);
  bool HasKey() const { return aead_ != nullptr; }
  std::uint64_t Nonce() const { return n_; }
  void SetNonce(std::uint64_t n) { n_ = n; }

  // Handshake form: with a key, encrypts under the running nonce and moves
  // it on; without one, returns the plaintext unchanged.
  base::Result<base::Bytes> EncryptWithAd(base::ByteSpan ad, base::ByteSpan plaintext);
  // Counterpart of EncryptWithAd; the nonce moves on only on success.
  base::Result<base::Bytes> DecryptWithAd(base::ByteSpan ad, base::ByteSpan ciphertext);

  // Transport form: nonce n, output into out (plaintext + tagSize bytes, or
  // ciphertext - tagSize; out may lie exactly over the input). The running
  // nonce is not used. Requires a key.
  base::Status SealAt(std::uint64_t n, base::ByteSpan ad, base::ByteSpan plaintext,
                      std::span<std::uint8_t> out);
  base::Status OpenAt(std::uint64_t n, base::ByteSpan ad, base::ByteSpan ciphertext,
                      std::span<std::uint8_t> out);

 private:
  std::unique_ptr<Aead> aead_;
  std::uint64_t n_ = 0;
};

}  // namespace tarvosel::noisetun
