// A diverted packet as arbitrary bytes: header checks, the rewrite in
// either direction and the checksum recomputation must never read or write
// outside the packet, whatever its lengths claim.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/redirect/capture.h"
#include "internal/windivert/filter.h"

using namespace tarvosel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static base::FakeClock clock;
  static redirect::natTable table(clock);
  // The first two bytes pick the proxy port, so both directions are reached.
  std::uint16_t proxyPort = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  std::vector<std::uint8_t> p(data + 2, data + size);
  windivert::Address a;
  a.SetOutbound(true);
  if (redirect::rewritePacket(p, a, table, proxyPort) == redirect::verdict::rewritten) {
    (void)windivert::RecomputeChecksums(p);
  }
  std::vector<std::uint8_t> q(data + 2, data + size);
  (void)windivert::RecomputeChecksums(q);
  if (table.size() > 4096) table.sweep();
  // The stand-in's filter reader takes the same bytes as text.
  (void)windivert::ParseCaptureFilter(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
