// Signed JSON documents: an object whose top-level member "signature" holds
// the base64 text of an Ed25519 signature over the canonical payload of the
// other members.
//
// Canonical payload (a contract with the signer; every byte matters): the
// top-level object without its "signature" member, written with no white
// space, members of every object sorted by their UTF-8 bytes (last
// occurrence of a repeated name wins), numbers exactly as written, strings
// with only these escapes: \" \\ \b \f \n \r \t, \u00XX for the other
// controls, \u003c \u003e \u0026 for < > &, and \u2028 \u2029; then one
// line feed.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/signedjson/json.h"

namespace tarvosel::signedjson {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

// The canonical payload of data.
base::Result<std::string> Payload(std::string_view data);

// Checks the document's signature against a raw 32-byte Ed25519 public key.
base::Status Verify(std::string_view data, base::ByteSpan publicKey);

// Pure Ed25519 (RFC 8032: no pre-hash, no context) of msg; false for a
// signature that is not 64 bytes or a key that is not a curve point.
bool VerifyEd25519(base::ByteSpan publicKey, base::ByteSpan sig, std::string_view msg);

// The document's top-level object (errors "parse JSON: %w", "JSON document
// must be an object", "parse JSON: trailing data").
base::Result<Document> ParseTopLevelObject(std::string_view data);

}  // namespace tarvosel::signedjson
