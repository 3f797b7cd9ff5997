// The Noise IK handshake, initiator side, as the tunnel runs it:
//
//   <- s                     (the relay's static key, known in advance)
//   ...
//   -> e, es, s, ss          message 1: e (32) | enc(s) (32+16) | enc(payload) (n+16)
//   <- e, ee, se             message 2: e (32) | enc(payload) (n+16)
//
// Protocol name "Noise_IK_25519_ChaChaPoly_BLAKE2s", prologue
// "cjutybdy-ifcus-d9", no pre-shared key. After message 2 the split gives
// cs1 (initiator to responder) and cs2 (responder to initiator).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/noisetun/cipherstate.h"
#include "internal/noisetun/keys.h"
#include "internal/noisetun/symmetricstate.h"

namespace tarvosel::noisetun {

// wire: must match the relay.
inline constexpr std::string_view protocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view prologue = "cjutybdy-ifcus-d9";
inline constexpr std::size_t message1Size = keySize + keySize + tagSize + tagSize;  // empty payload
inline constexpr std::size_t message2MinSize = keySize + tagSize;

struct handshakeResult {
  base::Bytes payload;  // message 2's payload
  std::unique_ptr<CipherState> cs1;
  std::unique_ptr<CipherState> cs2;
};

class handshakeState {
 public:
  handshakeState(handshakeState&&) = default;
  handshakeState& operator=(handshakeState&&) = default;

  // Appends message 1 with the given payload to out (which may already hold
  // a prefix). Call once.
  base::Status WriteMessage1(base::Bytes& out, base::ByteSpan payload);
  // Reads message 2 and splits. Fails with the framework's error when the
  // message is short or does not decrypt.
  base::Result<handshakeResult> ReadMessage2(base::ByteSpan msg);

  const Key& EphemeralPublic() const { return e_.Public; }

 private:
  friend base::Result<handshakeState> initiatorState(const Keypair&, const Key&,
                                                     const std::optional<Key>&);
  handshakeState(const Keypair& s, const Key& rs, const Keypair& e);

  SymmetricState ss_;
  Keypair s_;
  Key rs_;
  Keypair e_;
  int next_ = 1;  // the message to handle next; 3 when done
};

extern const base::Error errMessageTooShort;  // "noise: message is too short"
extern const base::Error errNoCipherStates;   // "handshake did not produce cipher states"

// The initiator's handshake state with local static key pair priv and the
// relay's static key serverPub. The ephemeral key is drawn from the random
// source unless one is given (tests only).
base::Result<handshakeState> initiatorState(const Keypair& priv, const Key& serverPub,
                                            const std::optional<Key>& ephemeral = std::nullopt);

// Orders the split's states for the initiator: send = cs1, recv = cs2.
base::Result<std::pair<std::unique_ptr<CipherState>, std::unique_ptr<CipherState>>> splitStates(
    bool initiator, std::unique_ptr<CipherState> cs1, std::unique_ptr<CipherState> cs2);

}  // namespace tarvosel::noisetun
