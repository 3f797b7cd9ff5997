/*
 * Requires only the relay address and both key texts to be non-empty; ProxyPort and Observer are
 * not checked.
 */
#include "internal/relay/config.h"

namespace tarvosel::relay {

base::Status Config::Validate() const {
  if (RelayAddr.empty() || PrivateKey.empty() || ServerPubkey.empty()) {
    return base::Fail(base::Error::New("relay, private-key, and server-pubkey are required"));
  }
  return {};
}

}  // namespace tarvosel::relay
