// Key text comes from the discovery document, the credential store and the
// user. DecodeKey must never crash, and whatever it accepts must re-encode to
// a text that decodes to the same key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/noisetun/keys.h"

using namespace tarvosel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto k = noisetun::DecodeKey(s);
  if (!k) return 0;
  const std::string text = noisetun::EncodeKey(*k);
  if (text.size() != 44) __builtin_trap();
  auto again = noisetun::DecodeKey(text);
  if (!again || *again != *k) __builtin_trap();
  return 0;
}
