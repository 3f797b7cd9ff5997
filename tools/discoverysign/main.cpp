// discoverysign: a discovery signer for the demo and the end-to-end tests.
//
//   discoverysign genkey <key-file>
//       makes an Ed25519 signing key, writes its 32-byte seed in base64 to
//       key-file (mode 0600, never on a command line) and prints the public
//       key in the 44-character form the tray program takes
//   discoverysign sign <key-file> <document.json>
//       prints the document with a "signature" member over its canonical
//       form (any "signature" it had is replaced)
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "internal/base/base64.h"
#include "internal/base/random.h"
#include "internal/signedjson/signedjson.h"
#include "tools/noisecheck/keyfile.h"

namespace base = tarvosel::base;

namespace {

using pkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

int fail(const std::string& why) {
  std::fprintf(stderr, "discoverysign: %s\n", why.c_str());
  return 1;
}

pkeyPtr keyFromSeed(const base::Bytes& seed) {
  return pkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
                 EVP_PKEY_free);
}

int genkey(const std::string& path) {
  base::Bytes seed(32);
  if (auto st = base::RandomBytes(seed); !st) return fail(st.error().Message());
  auto key = keyFromSeed(seed);
  if (!key) return fail("ed25519 key");
  base::Bytes pub(32);
  std::size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) != 1 || n != 32) return fail("public key");
  if (auto st = tarvosel::noisecheck::WriteNewSecretFile(path, base::EncodeBase64(seed) + "\n"); !st) {
    return fail(st.error().Message());
  }
  std::printf("%s\n", base::EncodeBase64(pub).c_str());
  return 0;
}

int sign(const std::string& keyPath, const std::string& docPath) {
  auto keyText = tarvosel::noisecheck::ReadFile(keyPath);
  if (!keyText) return fail(keyText.error().Message());
  std::string t = *keyText;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  auto seed = base::DecodeBase64(t);
  if (!seed || seed->size() != 32) return fail("the key file does not hold a 32-byte base64 seed");
  std::ifstream in(docPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in) return fail("read " + docPath);
  std::string doc = ss.str();
  // The canonical form leaves any "signature" member out, so a stale one
  // is dropped here.
  auto payload = tarvosel::signedjson::Payload(doc);
  if (!payload) return fail(payload.error().Message());
  auto key = keyFromSeed(*seed);
  if (!key) return fail("ed25519 key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  base::Bytes sig(64);
  std::size_t n = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(payload->data()),
                     payload->size()) != 1 ||
      n != 64) {
    return fail("sign");
  }
  // The payload is the canonical object plus a line feed: put the signature
  // in as its last member.
  std::string body = payload->substr(0, payload->size() - 2);  // drop "}\n"
  if (body.size() > 1) body += ",";
  std::printf("%s\"signature\":\"%s\"}\n", body.c_str(), base::EncodeBase64(sig).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "genkey" && argc == 3) return genkey(argv[2]);
  if (cmd == "sign" && argc == 4) return sign(argv[2], argv[3]);
  std::fprintf(stderr, "usage: discoverysign genkey <key-file>\n       discoverysign sign <key-file> <document.json>\n");
  return 2;
}
