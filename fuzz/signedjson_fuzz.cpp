// Feeds arbitrary bytes to the signed-document reader and canonical writer:
// neither may crash, and the canonical payload must itself read back to the
// same payload (the writer's output is always valid, stable JSON).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/signedjson/signedjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvosel;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto payload = signedjson::Payload(doc);
  if (payload) {
    auto again = signedjson::Payload(*payload);
    if (!again || *again != *payload) std::abort();
  }
  static const std::uint8_t key[32] = {1};
  (void)signedjson::Verify(doc, key);
  return 0;
}
