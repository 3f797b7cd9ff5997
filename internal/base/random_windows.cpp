#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>

#include "internal/base/format.h"
#include "internal/base/random.h"

namespace tarvosel::base {

Status RandomBytes(std::span<std::uint8_t> out) {
  // BCryptGenRandom takes a ULONG length; a larger request goes in pieces.
  constexpr std::size_t kMaxChunk = 1u << 30;
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = std::min(out.size() - done, kMaxChunk);
    NTSTATUS st = ::BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(n),
                                    BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      return Fail(Errorf("BCryptGenRandom: status 0x%08x", static_cast<std::uint32_t>(st)));
    }
    done += n;
  }
  return {};
}

}  // namespace tarvosel::base
