// What the relay client is given: where the relay is, the keys, the local
// proxy port and the observer of the carried game traffic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/tap/observer.h"

namespace tarvosel::relay {

struct Config {
  // The relay's UDP address: host name or literal address, ":" and port.
  std::string RelayAddr;
  // The client's private key in key text.
  std::string PrivateKey;
  // The relay's static public key in key text.
  std::string ServerPubkey;
  // Local TCP port of the proxy listener (0: the system chooses).
  std::int64_t ProxyPort = 0;
  // May be absent: the connections are then only counted.
  std::shared_ptr<tap::Factory> Observer;

  // "relay, private-key, and server-pubkey are required" when any of the
  // three texts is empty.
  base::Status Validate() const;
};

}  // namespace tarvosel::relay
