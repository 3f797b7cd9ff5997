// Arbitrary bytes as a fetched discovery body: decoding and checking must
// end in a value or an error, never a crash, and a document that passes
// must satisfy the field rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/trayrelay/services/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvosel;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto doc = trayrelay::decodeDiscoveryDocument(body);
  if (doc) {
    static const std::uint8_t key[32] = {};
    (void)trayrelay::validateDiscoveryDocument(*doc, key);
  }
  static const std::uint8_t key[32] = {7};
  auto cfg = trayrelay::ParseDiscoveryConfig(body, key);
  if (cfg && (cfg->RelayAddr.empty() || cfg->ProxyPort < 0)) std::abort();
  return 0;
}
