/*
 * Platform-independent parts of the diversion layer: cached error values for Win32 numbers, and
 * IPv4/TCP header helpers that index straight into the packet bytes. The helpers read fixed
 * offsets: version and header length in byte 0, total length at 2, fragment field at 6, protocol
 * at 9, checksum at 10, and addresses at 12 and 16. The port helpers do no bounds checks, so
 * callers check ValidTCP first. RecomputeChecksums validates the lengths, rewrites the IP header
 * checksum, then rewrites the TCP checksum over the pseudo-header and segment.
 */
#include "internal/windivert/windivert.h"

#include <map>
#include <mutex>

#include "internal/base/bytes.h"
#include "internal/base/format.h"

namespace tarvosel::windivert {

// The platform's text for a Win32 error number (windivert_<os>.cpp).
std::string errorText(std::uint32_t code);

// Caches one Error per code under a mutex, so repeated calls return the same identity and Is can
// match across calls. The map only grows, by one entry per distinct code.
base::Error ErrorNumber(std::uint32_t code) {
  static std::mutex mu;
  static std::map<std::uint32_t, base::Error> known;
  std::lock_guard lk(mu);
  auto it = known.find(code);
  if (it != known.end()) return it->second;
  auto e = base::Error::New(errorText(code));
  known.emplace(code, e);
  return e;
}

bool HasErrorNumber(const base::Error& e, std::uint32_t code) { return e.Is(ErrorNumber(code)); }

bool IsIPv4(std::span<const std::uint8_t> p) {
  // The high nibble of byte 0 is the IP version.
  return p.size() >= minIPv4Header && (p[0] >> 4) == 4;
}

// Protocol number 6 at byte 9 is TCP.
bool IsTCP(std::span<const std::uint8_t> p) { return p.size() > 9 && p[9] == 6; }

std::size_t ihl(std::span<const std::uint8_t> p) {
  // IHL counts 32-bit words, so a low nibble of 5 gives 20 bytes; an empty packet yields 0.
  return p.empty() ? 0 : static_cast<std::size_t>(p[0] & 0x0F) * 4;
}

bool ValidTCP(std::span<const std::uint8_t> p) {
  std::size_t h = ihl(p);
  // The header must be at least 20 bytes, and the buffer must hold a minimal 20-byte TCP header
  // after it.
  return h >= minIPv4Header && p.size() >= h + 20;
}

bool IsFragment(std::span<const std::uint8_t> p) {
  if (p.size() < minIPv4Header) return false;
  std::uint16_t frag = base::LoadBE16(p.data() + 6);
  // In the flags/offset field at bytes 6-7, 0x2000 is the more-fragments bit and 0x1FFF is the
  // offset.
  return (frag & 0x2000) != 0 || (frag & 0x1FFF) != 0;
}

std::uint16_t SrcPort(std::span<const std::uint8_t> p) { return base::LoadBE16(p.data() + ihl(p)); }
std::uint16_t DstPort(std::span<const std::uint8_t> p) { return base::LoadBE16(p.data() + ihl(p) + 2); }
void SetSrcPort(std::span<std::uint8_t> p, std::uint16_t v) { base::StoreBE16(p.data() + ihl(p), v); }
void SetDstPort(std::span<std::uint8_t> p, std::uint16_t v) { base::StoreBE16(p.data() + ihl(p) + 2, v); }

void SwapAddrs(std::span<std::uint8_t> p) {
  // Swaps the source address (bytes 12-15) with the destination address (bytes 16-19).
  for (std::size_t i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
}

namespace {

// One's-complement sum of 16-bit big-endian words, an odd last byte padded
// with zero.
std::uint32_t sum16(std::span<const std::uint8_t> b, std::uint32_t acc) {
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) acc += static_cast<std::uint32_t>(b[i] << 8 | b[i + 1]);
  if (i < b.size()) acc += static_cast<std::uint32_t>(b[i] << 8);
  return acc;
}

std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc & 0xFFFF);
}

}  // namespace

base::Status RecomputeChecksums(std::span<std::uint8_t> p) {
  if (!IsIPv4(p)) return base::Fail(ErrorNumber(ErrInvalidParameter));
  std::size_t h = ihl(p);
  std::size_t total = base::LoadBE16(p.data() + 2);
  // The total length in bytes 2-3 must cover the header and fit in the buffer; any bytes past it
  // are ignored.
  if (h < minIPv4Header || total < h || total > p.size()) {
    return base::Fail(ErrorNumber(ErrInvalidParameter));
  }
  // The checksum field is zeroed before summing so that the old value drops out.
  p[10] = p[11] = 0;
  base::StoreBE16(p.data() + 10, fold(sum16(p.first(h), 0)));
  // A fragment's TCP checksum covers the whole reassembled segment, which
  // one fragment cannot know; leave it as it came.
  if (!IsTCP(p) || IsFragment(p)) return {};
  std::size_t tcp_len = total - h;
  // The segment must hold at least a 20-byte TCP header.
  if (tcp_len < 20) return base::Fail(ErrorNumber(ErrInvalidParameter));
  auto seg = p.subspan(h, tcp_len);
  // The TCP checksum sits at bytes 16-17 of the segment and is zeroed for the same reason.
  seg[16] = seg[17] = 0;
  std::uint32_t acc = sum16(p.subspan(12, 8), 0);  // source and destination addresses
  acc += 6;                                        // zero byte, protocol
  // The pseudo-header length is the TCP length; for example, a total of 60 with a 20-byte IP
  // header gives 40.
  acc += static_cast<std::uint32_t>(tcp_len);
  acc = sum16(seg, acc);
  base::StoreBE16(seg.data() + 16, fold(acc));
  return {};
}

}  // namespace tarvosel::windivert
