/*
 * Pairs an optional AEAD key with a 64-bit nonce. The WithAd methods use the stored nonce and
 * advance it. SealAt and OpenAt take the nonce from the caller and leave the stored one alone.
 * Both paths refuse the reserved nonce.
 */
#include "internal/noisetun/cipherstate.h"

namespace tarvosel::noisetun {

const base::Error errNonceReserved = base::Error::New("noise: nonce 2^64-1 is reserved");

void CipherState::InitializeKey(const Key& k) {
  aead_ = std::make_unique<Aead>(k);
  n_ = 0;
}

base::Result<base::Bytes> CipherState::EncryptWithAd(base::ByteSpan ad, base::ByteSpan plaintext) {
  // With no key, data passes through unchanged and the nonce stays put.
  if (!aead_) return base::Bytes(plaintext.begin(), plaintext.end());
  base::Bytes out(plaintext.size() + tagSize);
  auto st = SealAt(n_, ad, plaintext, out);
  if (!st) return base::Fail(st.error());
  // The nonce is advanced only after a successful seal, so a failed call leaves it where it was.
  ++n_;
  return out;
}

base::Result<base::Bytes> CipherState::DecryptWithAd(base::ByteSpan ad, base::ByteSpan ciphertext) {
  if (!aead_) return base::Bytes(ciphertext.begin(), ciphertext.end());
  // This check comes before the subtraction below, which would otherwise wrap around on a short
  // input.
  if (ciphertext.size() < tagSize) return base::Fail(errAuthFailed);
  base::Bytes out(ciphertext.size() - tagSize);
  auto st = OpenAt(n_, ad, ciphertext, out);
  if (!st) return base::Fail(st.error());
  ++n_;
  return out;
}

base::Status CipherState::SealAt(std::uint64_t n, base::ByteSpan ad, base::ByteSpan plaintext,
                                 std::span<std::uint8_t> out) {
  if (n == reservedNonce) return base::Fail(errNonceReserved);
  return aead_->Seal(n, ad, plaintext, out);
}

base::Status CipherState::OpenAt(std::uint64_t n, base::ByteSpan ad, base::ByteSpan ciphertext,
                                 std::span<std::uint8_t> out) {
  if (n == reservedNonce) return base::Fail(errNonceReserved);
  return aead_->Open(n, ad, ciphertext, out);
}

}  // namespace tarvosel::noisetun
