/*
 * Runs the initiator side of a Noise IK handshake over one SymmetricState, which carries the
 * running hash and chaining key from construction through both messages. initiatorState builds the
 * state, and the constructor mixes the protocol name, the prologue and the responder's static key
 * in that order. WriteMessage1 must come before ReadMessage2, and next_ enforces that order.
 * ReadMessage2 ends with a split into two cipher states, which splitStates then hands out as send
 * and receive by role.
 */
#include "internal/noisetun/handshake.h"

#include <algorithm>

#include "internal/base/random.h"

namespace tarvosel::noisetun {

// Returned by ReadMessage2 when the datagram cannot even hold the responder's ephemeral key and a
// tag.
const base::Error errMessageTooShort = base::Error::New("noise: message is too short");
// Returned by splitStates when either state is null.
const base::Error errNoCipherStates = base::Error::New("handshake did not produce cipher states");

namespace {
// Views the characters as bytes without copying; used for the prologue, which MixHash takes as
// bytes.
base::ByteSpan asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Returned when a message method is called while next_ names a different message.
const base::Error errOutOfOrder = base::Error::New("noise: handshake message out of order");
}  // namespace

// The relay hashes the same items in the same order, so any reordering here gives a different
// transcript and message 1 fails to decrypt there.
handshakeState::handshakeState(const Keypair& s, const Key& rs, const Keypair& e)
    : ss_(protocolName), s_(s), rs_(rs), e_(e) {
  ss_.MixHash(asBytes(prologue));
  // IK's pre-message: the responder's static key.
  ss_.MixHash(rs_);
}

base::Result<handshakeState> initiatorState(const Keypair& priv, const Key& serverPub,
                                            const std::optional<Key>& ephemeral) {
  Key ePriv{};
  // A supplied ephemeral is used exactly as given; otherwise one is drawn, and a failing random
  // source fails the whole call.
  if (ephemeral) {
    ePriv = *ephemeral;
  } else if (auto st = base::RandomBytes(ePriv); !st) {
    return base::Fail(st.error());
  }
  // Derives the ephemeral public key that WriteMessage1 sends in the clear.
  auto e = KeypairFromPrivate(ePriv);
  if (!e) return base::Fail(e.error());
  return handshakeState(priv, serverPub, *e);
}

base::Status handshakeState::WriteMessage1(base::Bytes& out, base::ByteSpan payload) {
  // next_ moves on before any work, so a call that fails partway still counts, and a second call
  // is refused as out of order.
  if (next_ != 1) return base::Fail(errOutOfOrder);
  next_ = 2;
  // e
  out.insert(out.end(), e_.Public.begin(), e_.Public.end());
  // The ephemeral key goes out unencrypted but enters the transcript, so message 1's later
  // ciphertexts are bound to it.
  ss_.MixHash(e_.Public);
  // es
  auto es = x25519(e_.Private, rs_);
  if (!es) return base::Fail(es.error());
  // From here EncryptAndHash has a key, so the static key below travels encrypted: 32 bytes plus a
  // 16-byte tag.
  ss_.MixKey(*es);
  // s
  auto encS = ss_.EncryptAndHash(s_.Public);
  if (!encS) return base::Fail(encS.error());
  out.insert(out.end(), encS->begin(), encS->end());
  // ss
  auto ssKey = x25519(s_.Private, rs_);
  if (!ssKey) return base::Fail(ssKey.error());
  ss_.MixKey(*ssKey);
  // The payload is keyed by es and ss together; an empty payload still adds a 16-byte tag, which
  // gives message1Size as 32 + 48 + 16 = 96.
  auto encP = ss_.EncryptAndHash(payload);
  if (!encP) return base::Fail(encP.error());
  out.insert(out.end(), encP->begin(), encP->end());
  return {};
}

base::Result<handshakeResult> handshakeState::ReadMessage2(base::ByteSpan msg) {
  if (next_ != 2) return base::Fail(errOutOfOrder);
  // The minimum is 32 + 16 = 48 bytes, which is exactly the length of a message 2 with an empty
  // payload.
  if (msg.size() < message2MinSize) return base::Fail(errMessageTooShort);
  // A refused message ends the handshake (the caller gives up at once), so
  // the state may be left half-advanced.
  SymmetricState& ss = ss_;
  // e
  Key re{};
  // The first 32 bytes are the responder's ephemeral key; the size check above guarantees they are
  // present.
  std::copy_n(msg.begin(), keySize, re.begin());
  ss.MixHash(re);
  // ee
  auto ee = x25519(e_.Private, re);
  if (!ee) return base::Fail(ee.error());
  ss.MixKey(*ee);
  // se: the initiator's static with the responder's ephemeral
  auto se = x25519(s_.Private, re);
  if (!se) return base::Fail(se.error());
  ss.MixKey(*se);
  // The remainder, including its tag, authenticates the whole transcript; a wrong relay key or a
  // tampered byte fails here.
  auto payload = ss.DecryptAndHash(msg.subspan(keySize));
  if (!payload) return base::Fail(payload.error());
  // next_ reaches 3 only after the payload has authenticated.
  next_ = 3;
  auto [k1, k2] = ss.Split();
  handshakeResult r;
  r.payload = std::move(*payload);
  r.cs1 = std::make_unique<CipherState>(k1);
  r.cs2 = std::make_unique<CipherState>(k2);
  return r;
}

base::Result<std::pair<std::unique_ptr<CipherState>, std::unique_ptr<CipherState>>> splitStates(
    bool initiator, std::unique_ptr<CipherState> cs1, std::unique_ptr<CipherState> cs2) {
  if (!cs1 || !cs2) return base::Fail(errNoCipherStates);
  // The initiator sends with cs1 and receives with cs2; a responder gets the two in swapped order.
  if (initiator) return std::make_pair(std::move(cs1), std::move(cs2));
  return std::make_pair(std::move(cs2), std::move(cs1));
}

}  // namespace tarvosel::noisetun
