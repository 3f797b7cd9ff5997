// X25519 keys and their text form.
//
// Key text (the relay's public key in the discovery document, the client's
// private key in the credential store, the public key the user copies): the
// 32 key bytes in standard base64 with "=" padding, 44 characters.
//
// A private key is kept exactly as generated or given; X25519 clamps it on
// every use, so nothing here normalises it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarvosel::noisetun {

// wire: must match the relay.
inline constexpr std::size_t keySize = 32;

using Key = std::array<std::uint8_t, keySize>;

// An X25519 key pair; Public is always X25519(Private, basepoint).
struct Keypair {
  Key Private{};
  Key Public{};
};

// Parses key text: white space around it is ignored, CR and LF inside it are
// skipped, padding is required. Errors: the decoder's "illegal base64 data at
// input byte N", or "key length %d, want %d".
base::Result<Key> DecodeKey(std::string_view s);

// Standard padded base64 of k, whatever its length.
std::string EncodeKey(std::span<const std::uint8_t> k);

// The pair for a 32-byte private key; "private key length %d, want %d"
// otherwise.
base::Result<Keypair> KeypairFromPrivate(std::span<const std::uint8_t> priv);

// DecodeKey, then KeypairFromPrivate.
base::Result<Keypair> ParsePrivateKey(std::string_view s);

// A new pair from the operating system's random source.
base::Result<Keypair> GenerateKeypair();

}  // namespace tarvosel::noisetun
