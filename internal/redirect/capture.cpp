/*
 * Rewrites each diverted packet in place and injects it back as inbound, so the game client's
 * connection goes to a local proxy port and the proxy's replies return as if from the server.
 * captureLoop receives into one reused buffer, classifies each packet with rewritePacket,
 * recomputes checksums only for rewritten packets, and sends. The same Address record passes from
 * Recv through CalcChecksums to Send.
 */
#include "internal/redirect/capture.h"

#include <array>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/log.h"

namespace tarvosel::redirect {

verdict rewritePacket(std::span<std::uint8_t> p, windivert::Address& a, natTable& table,
                      std::uint16_t proxyPort) {
  if (!windivert::IsIPv4(p) || !windivert::IsTCP(p) || !windivert::ValidTCP(p)) {
    return verdict::reinjectUnchanged;
  }
  // Only the first fragment holds ports, and rewriting it alone would
  // corrupt the rest; the sender retransmits unfragmented.
  if (windivert::IsFragment(p)) return verdict::drop;
  // Bytes 16 to 19 of the IPv4 header hold the destination address, which is server S in both
  // directions.
  std::array<std::uint8_t, 4> d{p[16], p[17], p[18], p[19]};
  std::uint16_t src = windivert::SrcPort(p);
  // A proxy reply L:P -> S:pc: the server port is found under (S, pc) and becomes the source port.
  if (src == proxyPort) {
    auto game = table.lookup(d, windivert::DstPort(p));
    if (!game) return verdict::drop;
    windivert::SetSrcPort(p, *game);
  } else {
    // Game traffic L:pc -> S:ps: records (S, pc) -> ps before aiming the packet at the proxy port.
    table.put(d, src, windivert::DstPort(p));
    windivert::SetDstPort(p, proxyPort);
  }
  // After the swap the packet reads as coming from S. Clearing the outbound bit makes it inject as
  // received.
  windivert::SwapAddrs(p);
  a.SetOutbound(false);
  return verdict::rewritten;
}

base::Status captureLoop(windivert::Handle& h, natTable& table, std::uint16_t proxyPort,
                         const base::Clock& clock) {
  std::vector<std::uint8_t> buf(recvBuf);
  windivert::Address addr;
  rateLimitedLog oversize(clock), badsum(clock), sendfail(clock);
  for (;;) {
    auto n = h.Recv(buf, &addr);
    if (!n) {
      // ErrNoData means the handle was shut down, which is the normal end of the loop.
      if (windivert::HasErrorNumber(n.error(), windivert::ErrNoData)) return {};
      if (windivert::HasErrorNumber(n.error(), windivert::ErrInsufficientBuffer)) {
        oversize.log(base::Sprintf("windivert recv: dropped packet larger than %d", recvBuf));
        continue;
      }
      return base::Fail(base::Errorf("windivert recv: %w", n.error()));
    }
    auto p = std::span<std::uint8_t>(buf.data(), *n);
    switch (rewritePacket(p, addr, table, proxyPort)) {
      case verdict::reinjectUnchanged:
        (void)h.Send(p, addr);
        continue;
      case verdict::drop:
        continue;
      case verdict::rewritten:
        break;
    }
    // Ports and addresses changed, so checksums must be recomputed. On failure the packet is
    // dropped and a rate-limited line is logged.
    if (auto st = h.CalcChecksums(p, addr); !st) {
      badsum.log(base::Sprintf("windivert checksum: %v", st.error()));
      continue;
    }
    if (auto st = h.Send(p, addr); !st) {
      if (windivert::HasErrorNumber(st.error(), windivert::ErrNoData)) return {};
      sendfail.log(base::Sprintf("windivert send: %v", st.error()));
    }
  }
}

}  // namespace tarvosel::redirect
