/*
 * Verifies Ed25519-signed JSON documents. Verify checks the key length, parses the document as a
 * single top-level object and finds the last "signature" member. It then decodes that member's
 * base64 text, rebuilds the canonical payload through Payload and checks the signature with
 * OpenSSL's raw Ed25519 key API. Payload parses the text again on its own, so a payload can also
 * be produced without any signature present.
 */
#include "internal/signedjson/signedjson.h"

#include <openssl/evp.h>

#include <memory>

#include "internal/base/format.h"
#include "internal/base/base64.h"

namespace tarvosel::signedjson {
namespace {

constexpr std::string_view kSignatureMember = "signature";

base::Error errVerificationFailed() {
  return base::Error::New("signature verification failed");
}

}  // namespace

bool VerifyEd25519(base::ByteSpan publicKey, base::ByteSpan sig, std::string_view msg) {
  // Lengths are checked before OpenSSL is called, so a 63-byte signature simply returns false.
  if (sig.size() != kSignatureSize || publicKey.size() != kPublicKeySize) return false;
  // The unique_ptr frees the key on every return path below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
      &EVP_PKEY_free);
  // Null means OpenSSL refused the raw key bytes.
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return false;
  // Pure Ed25519: no digest, no context string.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only a result of exactly 1 counts as valid; 0 and negative error codes both give false.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

base::Result<Document> ParseTopLevelObject(std::string_view data) {
  std::size_t used = 0;
  auto doc = ReadValue(data, &used);
  if (!doc) return base::Fail(base::Errorf("parse JSON: %w", doc.error()));
  Kind k = doc->root().kind;
  // null is checked before the other kinds and before trailing data, so " null x" reports "must be
  // an object".
  if (k == Kind::kNull) return base::Fail(base::Error::New("JSON document must be an object"));
  if (k != Kind::kObject) {
    auto mismatch = base::Errorf("cannot read JSON %s as an object", KindName(k));
    return base::Fail(base::Errorf("parse JSON: %w", mismatch));
  }
  // Trailing text is checked only once the root is known to be an object.
  if (!OnlyWhitespace(data.substr(used))) {
    return base::Fail(base::Error::New("parse JSON: trailing data"));
  }
  return doc;
}

base::Result<std::string> Payload(std::string_view data) {
  auto doc = ParseTopLevelObject(data);
  if (!doc) return base::Fail(doc.error());
  // Node 0 is the root. "signature" is dropped only at the top level.
  auto out = WriteCanonical(*doc, 0, kSignatureMember);
  if (!out) return base::Fail(base::Errorf("canonicalize JSON: %w", out.error()));
  *out += '\n';
  return out;
}

base::Status Verify(std::string_view data, base::ByteSpan publicKey) {
  // The key length is checked before any parsing, so a malformed document with a bad key reports
  // the key error.
  if (publicKey.size() != kPublicKeySize) {
    return base::Fail(
        base::Errorf("signing public key length %d, want %d", publicKey.size(), kPublicKeySize));
  }
  auto doc = ParseTopLevelObject(data);
  if (!doc) return base::Fail(doc.error());
  auto at = LastMember(doc->root(), kSignatureMember);
  if (at < 0) return base::Fail(base::Error::New("signature is required"));
  const Node& sigNode = doc->at(doc->root().members[static_cast<std::size_t>(at)].value);
  if (sigNode.kind != Kind::kString) {
    return base::Fail(base::Error::New("signature must be a string"));
  }
  // White space at the ends is trimmed before decoding, and decode errors carry the "decode
  // signature:" prefix.
  auto sig = base::DecodeBase64(base::TrimSpace(sigNode.text));
  if (!sig) return base::Fail(base::Errorf("decode signature: %w", sig.error()));
  // Payload parses data a second time, independently of doc.
  auto payload = Payload(data);
  if (!payload) return base::Fail(payload.error());
  // Every failure inside VerifyEd25519, including a wrong signature length, maps to this single
  // message.
  if (!VerifyEd25519(publicKey, *sig, *payload)) return base::Fail(errVerificationFailed());
  return {};
}

}  // namespace tarvosel::signedjson
