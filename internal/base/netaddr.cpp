/*
 * Parses and prints IP addresses and host:port text by Go's net rules. Both families share one
 * 16-byte array: an IPv4 address is stored in the IPv4-mapped layout and tagged family 4, so Unmap
 * and is4or4in6 move between the forms by changing the tag. ParseSockAddr splits with
 * SplitHostPort, parses the host with IpAddr::Parse, then checks the port.
 */
#include "internal/base/netaddr.h"

#include <charconv>
#include <cstdio>

#include "internal/base/format.h"

namespace tarvosel::base {
namespace {

// Needs exactly four dot-separated decimal parts and must consume the whole text; each part is at
// most three digits and at most 255, checked as each digit is added so long runs stop early.
bool parseV4(std::string_view s, std::array<std::uint8_t, 4>& out) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      if (v > 255 || i - start >= 3) return false;
      ++i;
    }
    // Leading zeros are refused, as Go does, so "010" is never octal.
    if (i - start > 1 && s[start] == '0') return false;
    out[static_cast<std::size_t>(part++)] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// Writes groups left to right into out, remembering in ellipsis the byte offset where "::"
// appeared; the zeros it stands for are opened up afterwards by moving the bytes that followed it
// to the end.
bool parseV6(std::string_view s, std::array<std::uint8_t, 16>& out) {
  out.fill(0);
  int ellipsis = -1;
  int n = 0;  // bytes written
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    if (n >= 16) return false;
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      if (i - start >= 4) return false;
      ++i;
    }
    if (i == start) return false;
    // The digits just read begin a dotted IPv4, so parsing restarts from start as IPv4; it needs
    // four free bytes and must run to the end of the text.
    if (i < s.size() && s[i] == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (n > 12) return false;
      std::array<std::uint8_t, 4> v4{};
      if (!parseV4(s.substr(start), v4)) return false;
      for (int k = 0; k < 4; ++k) out[static_cast<std::size_t>(n++)] = v4[static_cast<std::size_t>(k)];
      i = s.size();
      break;
    }
    out[static_cast<std::size_t>(n++)] = static_cast<std::uint8_t>(v >> 8);
    out[static_cast<std::size_t>(n++)] = static_cast<std::uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    // Only a second colon right after a separator marks "::"; a lone trailing colon is rejected.
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
  }
  // Example "1::2": bytes 00 01 then 00 02 give n 4 and ellipsis 2, so shift is 12, bytes 2..3
  // move to 14..15 and 2..13 are zeroed. With all 16 bytes written, "::" would stand for nothing,
  // so it fails.
  if (n < 16) {
    if (ellipsis < 0) return false;
    int shift = 16 - n;
    for (int k = n - 1; k >= ellipsis; --k) out[static_cast<std::size_t>(k + shift)] = out[static_cast<std::size_t>(k)];
    for (int k = ellipsis; k < ellipsis + shift; ++k) out[static_cast<std::size_t>(k)] = 0;
  } else if (ellipsis >= 0) {
    return false;
  }
  return true;
}

}  // namespace

IpAddr IpAddr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return V4(std::array<std::uint8_t, 4>{a, b, c, d});
}

IpAddr IpAddr::V4(std::array<std::uint8_t, 4> b) {
  IpAddr ip;
  ip.family_ = 4;
  // Setting bytes 10 and 11 to 0xff makes bytes16 of an IPv4 address its mapped form, while
  // family_ still tells the two apart in comparisons.
  ip.b_[10] = ip.b_[11] = 0xff;
  for (int i = 0; i < 4; ++i) ip.b_[static_cast<std::size_t>(12 + i)] = b[static_cast<std::size_t>(i)];
  return ip;
}

IpAddr IpAddr::V6(std::array<std::uint8_t, 16> b) {
  IpAddr ip;
  ip.family_ = 6;
  ip.b_ = b;
  return ip;
}

Result<IpAddr> IpAddr::Parse(std::string_view text) {
  std::array<std::uint8_t, 4> v4{};
  if (parseV4(text, v4)) return V4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (text.find(':') != std::string_view::npos && parseV6(text, v6)) return V6(v6);
  return Fail(Errorf("ParseAddr(%q): invalid IP address", text));
}

bool IpAddr::is4or4in6() const {
  if (family_ == 4) return true;
  if (family_ != 6) return false;
  for (int i = 0; i < 10; ++i) {
    if (b_[static_cast<std::size_t>(i)] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

IpAddr IpAddr::Unmap() const {
  if (family_ == 6 && is4or4in6()) return V4(v4());
  return *this;
}

std::uint32_t IpAddr::v4u32() const {
  return (std::uint32_t{b_[12]} << 24) | (std::uint32_t{b_[13]} << 16) |
         (std::uint32_t{b_[14]} << 8) | b_[15];
}

std::string IpAddr::String() const {
  if (family_ == 0) return "invalid IP";
  char buf[64];
  if (family_ == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b_[12], b_[13], b_[14], b_[15]);
    return buf;
  }
  if (is4or4in6()) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b_[12], b_[13], b_[14], b_[15]);
    return buf;
  }
  // RFC 5952: the longest run (of two or more) of zero groups becomes "::".
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((b_[static_cast<std::size_t>(2 * i)] << 8) | b_[static_cast<std::size_t>(2 * i + 1)]);
  // bestLen starts at 1, so a single zero group is never compressed, and the strict > keeps the
  // first of equally long runs: 2001:db8:0:0:1:0:0:1 compresses the run at group 2, not the one at
  // group 5.
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) { best = i; bestLen = j - i; }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string SockAddr::String() const {
  std::string host = ip.String();
  // A mapped address parsed from text is family 6, so it is bracketed too.
  if (ip.is6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) {
    return Fail(Errorf("address %s: %s", hp, why));
  };
  // The bracket form takes the host up to the first ']' and requires ':' right after it; beyond
  // having no colon, the port text is not checked here.
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return fail("missing port in address");
    std::string_view port = hp.substr(end + 2);
    if (port.find(':') != std::string_view::npos) return fail("too many colons in address");
    return std::pair{std::string(hp.substr(1, end - 1)), std::string(port)};
  }
  // Without brackets the last colon splits, and any other colon in the host fails, so bare IPv6
  // text needs brackets.
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = hp.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

Result<SockAddr> ParseSockAddr(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return Fail(hp.error());
  auto ip = IpAddr::Parse(hp->first);
  if (!ip) return Fail(ip.error());
  unsigned port = 0;
  auto& p = hp->second;
  // from_chars into an unsigned takes no sign and reports overflow in ec; the end-pointer check
  // refuses trailing text, and empty text is refused on its own.
  auto r = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size() || port > 65535) {
    return Fail(Errorf("invalid port %q", p));
  }
  return SockAddr{*ip, static_cast<std::uint16_t>(port)};
}

}  // namespace tarvosel::base
