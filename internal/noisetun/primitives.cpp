/*
 * Implements the Noise cipher-suite primitives on OpenSSL 3's EVP interface: X25519 key agreement,
 * BLAKE2s hashing, HMAC-BLAKE2s and the two-output HKDF built on it, and a ChaCha20-Poly1305 AEAD.
 * The functions build on each other: hkdf2 calls hmacBlake2s three times, and hmacBlake2s builds
 * HMAC by hand from two BLAKE2s passes. The BLAKE2s digest and the cipher are fetched once into
 * function statics that every call shares. Hashing and AEAD context setup abort the process when
 * OpenSSL fails, while key agreement and the AEAD's Seal and Open return errors as results.
 */
#include "internal/noisetun/primitives.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/bytes.h"

namespace tarvosel::noisetun {

// Open returns this for a ciphertext shorter than the tag, a wrong output size and a tag mismatch
// alike, so callers cannot tell these cases apart.
const base::Error errAuthFailed = base::Error::New("chacha20poly1305: message authentication failed");

namespace {

// The HMAC pad length; keys longer than this are hashed down before padding.
constexpr std::size_t blake2sBlockLen = 64;
// The ChaCha20-Poly1305 IV length: 4 zero bytes followed by the 8-byte counter.
constexpr std::size_t nonceSize = 12;

// The text of OpenSSL's most recent error, so a failing call says why.
base::Error opensslError(std::string_view what) {
  // ERR_get_error takes only the oldest queued entry, and clearing the queue keeps leftover
  // entries from being blamed for a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string msg(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  return base::Error::New(std::move(msg));
}

// Fetched once: an implicit fetch on every EVP call costs a provider lookup.
const EVP_MD* blake2sMd() {
  // Function-local static initialisation runs once even with concurrent callers, so every hash
  // shares this one fetched digest.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

const EVP_CIPHER* chachaCipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// Deleters that let unique_ptr release each OpenSSL object on every return path.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Writing through a volatile pointer keeps the compiler from dropping the zeroing of buffers that
// are about to go out of scope.
void cleanse(void* p, std::size_t n) {
  volatile std::uint8_t* v = static_cast<volatile std::uint8_t*>(p);
  while (n--) *v++ = 0;
}

}  // namespace

// Loads the raw private key and reads the public key back from it; a length other than 32 is
// treated as failure.
base::Result<Key> x25519Public(const Key& priv) {
  PkeyPtr pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!pk) return base::Fail(opensslError("x25519 private key"));
  Key pub{};
  std::size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(pk.get(), pub.data(), &n) != 1 || n != pub.size()) {
    return base::Fail(opensslError("x25519 public key"));
  }
  return pub;
}

base::Result<Key> x25519(const Key& priv, const Key& pub) {
  PkeyPtr sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  PkeyPtr pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  // One check covers both loads; opensslError reports whichever failure OpenSSL queued first.
  if (!sk || !pk) return base::Fail(opensslError("x25519 key"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(sk.get(), nullptr));
  Key out{};
  std::size_t n = out.size();
  // OpenSSL refuses an all-zero shared secret (a low-order point), which is
  // what the Noise DH function must do too.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size()) {
    return base::Fail(opensslError("x25519"));
  }
  return out;
}

// Feeds the parts into one digest in order, so blake2s({a, b}) equals the hash of a followed by b;
// empty parts are skipped because their data() may be null.
Hash blake2s(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  Hash h{};
  unsigned int n = 0;
  // These fail only when memory runs out or the provider lacks BLAKE2s, and
  // a handshake hash that silently went wrong would be worse than stopping.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), blake2sMd(), nullptr) != 1) std::abort();
  for (auto p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) std::abort();
  }
  if (EVP_DigestFinal_ex(ctx.get(), h.data(), &n) != 1 || n != h.size()) std::abort();
  return h;
}

Hash hmacBlake2s(std::span<const std::uint8_t> key,
                 std::initializer_list<std::span<const std::uint8_t>> parts) {
  // k is the key zero-padded to 64 bytes; a key longer than 64 bytes is replaced by its 32-byte
  // hash, e.g. a 100-byte key becomes 32 hash bytes and 32 zeros.
  std::array<std::uint8_t, blake2sBlockLen> k{};
  if (key.size() > blake2sBlockLen) {
    Hash kh = blake2s({key});
    std::memcpy(k.data(), kh.data(), kh.size());
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, blake2sBlockLen> ipad{}, opad{};
  // The standard HMAC inner and outer pads, each XORed byte by byte over the padded key.
  for (std::size_t i = 0; i < blake2sBlockLen; ++i) {
    ipad[i] = static_cast<std::uint8_t>(k[i] ^ 0x36);
    opad[i] = static_cast<std::uint8_t>(k[i] ^ 0x5c);
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), blake2sMd(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ipad.data(), ipad.size()) != 1) {
    std::abort();
  }
  for (auto p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) std::abort();
  }
  Hash inner{};
  unsigned int n = 0;
  // inner = BLAKE2s(ipad || parts).
  if (EVP_DigestFinal_ex(ctx.get(), inner.data(), &n) != 1) std::abort();
  // The HMAC result: BLAKE2s(opad || inner).
  Hash out = blake2s({opad, inner});
  // Wipes every key-derived intermediate before returning; only out leaves the function.
  cleanse(k.data(), k.size());
  cleanse(ipad.data(), ipad.size());
  cleanse(opad.data(), opad.size());
  cleanse(inner.data(), inner.size());
  return out;
}

// Noise HKDF: temp = HMAC(ck, ikm), out1 = HMAC(temp, 0x01), out2 = HMAC(temp, out1 || 0x02).
std::pair<Hash, Hash> hkdf2(const Hash& chainingKey, std::span<const std::uint8_t> ikm) {
  Hash temp = hmacBlake2s(chainingKey, {ikm});
  static constexpr std::uint8_t one[1] = {1};
  static constexpr std::uint8_t two[1] = {2};
  Hash out1 = hmacBlake2s(temp, {one});
  Hash out2 = hmacBlake2s(temp, {out1, two});
  cleanse(temp.data(), temp.size());
  return {out1, out2};
}

// Owns one OpenSSL cipher context, which the destructor frees.
struct Aead::Ctx {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

namespace {

// Sets cipher, key and direction once; the IV is left unset so that Seal and Open supply it for
// each message.
std::unique_ptr<Aead::Ctx> newCtx(const Key& key, bool encrypt) {
  auto c = std::make_unique<Aead::Ctx>();
  c->ctx = EVP_CIPHER_CTX_new();
  if (!c->ctx || EVP_CipherInit_ex2(c->ctx, chachaCipher(), key.data(), nullptr, encrypt ? 1 : 0,
                                    nullptr) != 1) {
    std::abort();  // out of memory or no ChaCha20-Poly1305 in the provider
  }
  return c;
}

// Counter 1 gives the IV 00 00 00 00 01 00 00 00 00 00 00 00.
void nonceBytes(std::uint64_t n, std::uint8_t out[nonceSize]) {
  std::memset(out, 0, 4);
  base::StoreLE64(out + 4, n);
}

}  // namespace

// Separate encrypting and decrypting contexts under the same key, so Seal and Open never reset
// each other's state.
Aead::Aead(const Key& key) : enc_(newCtx(key, true)), dec_(newCtx(key, false)) {}
Aead::~Aead() = default;

base::Status Aead::Seal(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                        std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  // Example: a 100-byte plaintext needs exactly 116 bytes of output.
  if (out.size() != plaintext.size() + tagSize) return base::Fail(base::Error::New("aead: bad output size"));
  std::uint8_t iv[nonceSize];
  nonceBytes(nonce, iv);
  EVP_CIPHER_CTX* c = enc_->ctx;
  int len = 0;
  // Re-initialising with only the IV keeps the key schedule of this context.
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, iv, nullptr) != 1) return base::Fail(opensslError("chacha20poly1305 seal"));
  // Associated data goes in through an update with a null output buffer; empty ad is skipped.
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return base::Fail(opensslError("chacha20poly1305 seal"));
  }
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
      return base::Fail(opensslError("chacha20poly1305 seal"));
    }
    total = len;
  }
  // The tag is written right after the ciphertext, at out[plaintext.size()].
  if (EVP_EncryptFinal_ex(c, out.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize),
                          out.data() + plaintext.size()) != 1) {
    return base::Fail(opensslError("chacha20poly1305 seal"));
  }
  return {};
}

base::Status Aead::Open(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                        std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
  // Example: a 20-byte ciphertext needs a 4-byte out; anything under 16 bytes cannot hold a tag.
  if (ciphertext.size() < tagSize || out.size() != ciphertext.size() - tagSize) return base::Fail(errAuthFailed);
  std::uint8_t iv[nonceSize];
  nonceBytes(nonce, iv);
  EVP_CIPHER_CTX* c = dec_->ctx;
  int len = 0;
  const std::size_t n = out.size();
  // Copy the tag first: out may overlap the ciphertext it is written over.
  std::uint8_t tag[tagSize];
  std::memcpy(tag, ciphertext.data() + n, tagSize);
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, iv, nullptr) != 1) return base::Fail(opensslError("chacha20poly1305 open"));
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return base::Fail(opensslError("chacha20poly1305 open"));
  }
  int total = 0;
  if (n > 0) {
    if (EVP_DecryptUpdate(c, out.data(), &len, ciphertext.data(), static_cast<int>(n)) != 1) {
      return base::Fail(opensslError("chacha20poly1305 open"));
    }
    total = len;
  }
  // The expected tag must be set before DecryptFinal, which is where OpenSSL compares it.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize), tag) != 1) {
    return base::Fail(opensslError("chacha20poly1305 open"));
  }
  if (EVP_DecryptFinal_ex(c, out.data() + total, &len) != 1) {
    // Clears the queue so a later opensslError does not report this tag mismatch.
    ERR_clear_error();
    return base::Fail(errAuthFailed);
  }
  return {};
}

}  // namespace tarvosel::noisetun
