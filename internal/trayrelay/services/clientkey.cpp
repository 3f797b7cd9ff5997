/*
 * Turns private key text into its canonical text or its public key through noisetun's parser, and
 * finds the client's key. A stored key is parsed and canonicalised without a write; a missing one
 * is generated and written before it is returned. A failed read is an error and never leads to a
 * new key.
 */
#include "internal/trayrelay/services/clientkey.h"

#include "internal/base/format.h"
#include "internal/noisetun/keys.h"
#include "internal/base/base64.h"

namespace tarvosel::trayrelay {

base::Result<std::string> canonicalPrivateKey(std::string_view privateKey) {
  auto kp = noisetun::ParsePrivateKey(base::TrimSpace(privateKey));
  if (!kp) return base::Fail(kp.error());
  return noisetun::EncodeKey(kp->Private);
}

base::Result<std::string> PublicKey(std::string_view privateKey) {
  auto kp = noisetun::ParsePrivateKey(base::TrimSpace(privateKey));
  if (!kp) return base::Fail(kp.error());
  return noisetun::EncodeKey(kp->Public);
}

base::Result<ResolvedKey> resolvePrivateKey(credentialStore& store) {
  auto got = store.Read(kClientKeyCredential);
  if (!got) return base::Fail(base::Errorf("read client credential: %w", got.error()));
  if (got->found) {
    // The stored text stays as it is even when its canonical form differs:
    // the program never rewrites a key it did not just make.
    auto key = canonicalPrivateKey(got->value);
    if (!key) return base::Fail(base::Errorf("stored client private key is invalid: %w", key.error()));
    return ResolvedKey{std::move(*key), false};
  }
  auto kp = noisetun::GenerateKeypair();
  if (!kp) return base::Fail(base::Errorf("generate client key: %w", kp.error()));
  std::string text = noisetun::EncodeKey(kp->Private);
  // If the write fails the fresh key is dropped, so the next start generates another.
  if (auto w = store.Write(kClientKeyCredential, text); !w) {
    return base::Fail(base::Errorf("write client credential: %w", w.error()));
  }
  return ResolvedKey{std::move(text), true};
}

base::Result<ResolvedKey> ResolvePrivateKey() {
  auto store = defaultCredentialStore();
  return resolvePrivateKey(*store);
}

}  // namespace tarvosel::trayrelay
