// IP addresses and host:port texts, written the way the relay and the logs
// show them ("1.2.3.4:5", "[::1]:5").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarvosel::base {

class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddr V4(std::array<std::uint8_t, 4> b);
  static IpAddr V6(std::array<std::uint8_t, 16> b);
  // Dotted IPv4 or IPv6 text (no zone, no brackets).
  static Result<IpAddr> Parse(std::string_view text);

  bool valid() const { return family_ != 0; }
  bool is4() const { return family_ == 4; }
  bool is6() const { return family_ == 6; }
  // An IPv4 address, or an IPv6 address of the ::ffff:a.b.c.d form.
  bool is4or4in6() const;
  // The IPv4 form of an IPv4 or IPv4-mapped address.
  IpAddr Unmap() const;
  const std::array<std::uint8_t, 16>& bytes16() const { return b_; }
  // The four bytes of an IPv4 address (valid only when is4()).
  std::array<std::uint8_t, 4> v4() const { return {b_[12], b_[13], b_[14], b_[15]}; }
  std::uint32_t v4u32() const;  // host order
  std::string String() const;
  bool operator==(const IpAddr& o) const = default;
  auto operator<=>(const IpAddr& o) const = default;

 private:
  int family_ = 0;  // 0 none, 4, 6
  std::array<std::uint8_t, 16> b_{};  // IPv4 kept in the low four bytes
};

struct SockAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::string String() const;
  bool operator==(const SockAddr& o) const = default;
};

// Splits "host:port" or "[v6]:port" like Go's net.SplitHostPort.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Parses a literal address and port ("1.2.3.4:5", "[::1]:5").
Result<SockAddr> ParseSockAddr(std::string_view text);
// Resolves host:port (name or literal) to every address the resolver gives,
// in its order.
Result<std::vector<SockAddr>> ResolveHostPort(std::string_view hostport);

}  // namespace tarvosel::base
