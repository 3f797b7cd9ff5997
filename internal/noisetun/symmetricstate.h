// The Noise SymmetricState: the chaining key ck, the handshake hash h and
// the CipherState that MixKey keys. Protocol names longer than 32 bytes
// (ours, "Noise_IK_25519_ChaChaPoly_BLAKE2s", is 33) start h as their hash.
#pragma once

#include <string_view>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/noisetun/cipherstate.h"
#include "internal/noisetun/primitives.h"

namespace tarvosel::noisetun {

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocolName);

  void MixKey(base::ByteSpan ikm);
  void MixHash(base::ByteSpan data);
  base::Result<base::Bytes> EncryptAndHash(base::ByteSpan plaintext);
  base::Result<base::Bytes> DecryptAndHash(base::ByteSpan ciphertext);
  // The two transport keys: the first encrypts initiator to responder.
  std::pair<Key, Key> Split() const;

  const Hash& HandshakeHash() const { return h_; }

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cs_;
};

}  // namespace tarvosel::noisetun
