/*
 * Turns a destination text into its length-prefixed header and writes it; WriteDest encodes first,
 * so a rejected text never reaches the writer.
 */
#include "internal/tunnel/dest.h"

#include <cstdint>
#include <vector>

#include "internal/base/format.h"

namespace tarvosel::tunnel {

base::Result<std::vector<std::uint8_t>> EncodeDest(std::string_view dest) {
  if (dest.empty() || dest.size() > 255) {
    return base::Fail(base::Errorf("dest length %d out of range", dest.size()));
  }
  std::vector<std::uint8_t> b;
  b.reserve(dest.size() + 1);
  // This fits in one byte because sizes above 255 were rejected: "a:1" gives 3, 'a', ':', '1'.
  b.push_back(static_cast<std::uint8_t>(dest.size()));
  b.insert(b.end(), dest.begin(), dest.end());
  return b;
}

base::Status WriteDest(base::Writer& w, std::string_view dest) {
  auto b = EncodeDest(dest);
  if (!b) return base::Fail(b.error());
  auto r = w.Write(*b);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace tarvosel::tunnel
