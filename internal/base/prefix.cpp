/*
 * Parses, masks and matches CIDR prefixes over IpAddr. Contains masks both addresses to the prefix
 * length and compares them, so host bits left in the prefix address do not matter.
 */
#include "internal/base/prefix.h"

#include <charconv>

#include "internal/base/format.h"

namespace tarvosel::base {

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail(Errorf("invalid prefix %q: no '/'", text));
  auto ip = IpAddr::Parse(text.substr(0, slash));
  if (!ip) return Fail(Errorf("invalid prefix %q: %w", text, ip.error()));
  auto bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  int max = ip->is4() ? 32 : 128;
  // from_chars takes a minus sign, and "-0" would pass as /0: capture-everything.
  if (bits_text.empty() || bits_text[0] < '0' || bits_text[0] > '9' || ec != std::errc() || end != bits_text.data() + bits_text.size() ||
      (bits_text.size() > 1 && bits_text[0] == '0') || bits < 0 || bits > max) {
    return Fail(Errorf("invalid prefix %q: bad length", text));
  }
  return IpPrefix{*ip, bits};
}

IpPrefix IpPrefix::Masked() const {
  if (!valid()) return *this;
  auto b = addr.bytes16();
  // IPv4 bytes sit at 12..15. Example /20: bytes 12 and 13 keep 0xff, byte 14 gets 0xf0 with keep
  // 4, byte 15 gets 0 with keep -4.
  int offset = addr.is4() ? 12 : 0;
  int keep = bits;
  for (int i = offset; i < 16; ++i) {
    int here = std::min(std::max(keep, 0), 8);
    auto mask = static_cast<std::uint8_t>(here == 0 ? 0 : (0xFF << (8 - here)) & 0xFF);
    b[static_cast<std::size_t>(i)] &= mask;
    keep -= 8;
  }
  IpAddr masked = addr.is4() ? IpAddr::V4({b[12], b[13], b[14], b[15]}) : IpAddr::V6(b);
  return IpPrefix{masked, bits};
}

bool IpPrefix::Contains(const IpAddr& a) const {
  // Families must match, so an IPv4-mapped IPv6 address is never inside an IPv4 prefix here.
  if (!valid() || !a.valid() || a.is4() != addr.is4()) return false;
  return IpPrefix{a, bits}.Masked().addr == Masked().addr;
}

std::string IpPrefix::String() const {
  if (!valid()) return "invalid Prefix";
  return Sprintf("%s/%d", addr.String(), bits);
}

}  // namespace tarvosel::base
