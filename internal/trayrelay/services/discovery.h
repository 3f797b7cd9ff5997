// The signed discovery document: where the relay server is, its public key
// and the local proxy port. Fetched once at start-up by HTTP GET, checked
// against the discovery signer's Ed25519 key, retried every 5 s for up to
// 120 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/trayrelay/services/httpget.h"

namespace tarvosel::trayrelay {

// ours: limits of the fetch.
inline constexpr std::size_t discoveryMaxBytes = 16384;
inline constexpr std::chrono::seconds discoveryStartupRetryTimeout{120};
inline constexpr std::chrono::seconds discoveryStartupRetryInterval{5};
inline constexpr std::chrono::seconds discoveryExchangeTimeout{10};

struct DiscoveryDocument {
  std::int64_t Version = 0;
  std::string Relay;
  std::string ServerPubkey;
  std::int64_t ProxyPort = 0;
  std::string Signature;
};

// What discovery contributes to the relay configuration; the tray runner
// copies it into relay::Config and adds the client key and observer.
struct DiscoveryConfig {
  std::string RelayAddr;
  std::string ServerPubkey;  // the text exactly as received
  std::int64_t ProxyPort = 0;
};

// Fetch settings that tests shorten or redirect.
struct FetchOptions {
  HttpGetter* getter = nullptr;  // nullptr: the platform's
  std::chrono::milliseconds exchangeTimeout = discoveryExchangeTimeout;
  std::string caFile;  // tests only
};

using DiscoveryLoader = std::function<base::Result<DiscoveryConfig>(const base::Context&)>;

// The start-up entry: 120 s of attempts 5 s apart.
base::Result<DiscoveryConfig> loadDiscoveryConfigWithStartupRetry(
    const base::Context& ctx, const std::string& discoveryURL,
    const std::string& signingPublicKey);

// Calls load until it succeeds or timeout has passed, logging each failed
// attempt. A timeout of zero or less makes one attempt, unlogged. The clock
// drives the waits; the attempts themselves are cut short by the real
// deadline.
base::Result<DiscoveryConfig> loadDiscoveryConfigWithRetry(
    const base::Context& ctx, base::Duration timeout, base::Duration interval,
    const DiscoveryLoader& load, const base::Clock& clock = base::SystemClock());

// One fetch, check and decode.
base::Result<DiscoveryConfig> LoadDiscoveryConfig(const base::Context& ctx,
                                                  std::string_view discoveryURL,
                                                  std::string_view signingPublicKey,
                                                  const FetchOptions& opts = {});

// Decodes and checks a fetched body.
base::Result<DiscoveryConfig> ParseDiscoveryConfig(std::string_view data,
                                                   base::ByteSpan signingPublicKey);

// The strict decoding alone (errors "parse discovery JSON: ...").
base::Result<DiscoveryDocument> decodeDiscoveryDocument(std::string_view data);

base::Status validateDiscoveryDocument(const DiscoveryDocument& doc,
                                       base::ByteSpan signingPublicKey);

base::Result<base::Bytes> decodeDiscoverySigningPublicKey(std::string_view s);

// The built-in discovery source (build-time settings), each replaced by its
// environment variable (TARVOSEL_DISCOVERY_URL,
// TARVOSEL_DISCOVERY_PUBLIC_KEY) when that is set and not empty.
std::string DiscoveryURLSetting();
std::string DiscoverySigningPublicKeySetting();

}  // namespace tarvosel::trayrelay
