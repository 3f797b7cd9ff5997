/*
 * Implements the Noise SymmetricState: the constructor seeds h and ck from the protocol name,
 * MixKey advances ck and rekeys the CipherState, MixHash folds data into h, and the encrypt and
 * decrypt calls use h as associated data and then hash the ciphertext into it.
 */
#include "internal/noisetun/symmetricstate.h"

#include <cstring>

namespace tarvosel::noisetun {

SymmetricState::SymmetricState(std::string_view protocolName) {
  base::ByteSpan name(reinterpret_cast<const std::uint8_t*>(protocolName.data()), protocolName.size());
  // A name of 32 bytes or fewer is copied in and zero-padded, since h_ starts all zero.
  if (name.size() <= hashLen) {
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = blake2s({name});
  }
  ck_ = h_;
}

void SymmetricState::MixKey(base::ByteSpan ikm) {
  auto [ck, tempK] = hkdf2(ck_, ikm);
  ck_ = ck;
  // HASHLEN is 32, the cipher key length, so the key is tempK whole.
  cs_.InitializeKey(tempK);
}

void SymmetricState::MixHash(base::ByteSpan data) { h_ = blake2s({h_, data}); }

base::Result<base::Bytes> SymmetricState::EncryptAndHash(base::ByteSpan plaintext) {
  auto ct = cs_.EncryptWithAd(h_, plaintext);
  if (!ct) return ct;
  MixHash(*ct);
  return ct;
}

base::Result<base::Bytes> SymmetricState::DecryptAndHash(base::ByteSpan ciphertext) {
  auto pt = cs_.DecryptWithAd(h_, ciphertext);
  if (!pt) return pt;
  // Both sides hash the ciphertext, not the plaintext; on failure h_ is left unchanged.
  MixHash(ciphertext);
  return pt;
}

std::pair<Key, Key> SymmetricState::Split() const {
  // Split runs the HKDF with empty input key material.
  auto [k1, k2] = hkdf2(ck_, {});
  return {k1, k2};
}

}  // namespace tarvosel::noisetun
