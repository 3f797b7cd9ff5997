// IP prefixes ("203.0.113.0/24"), as the relay's capture list names them
// and the redirector's filter captures them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/netaddr.h"

namespace tarvosel::base {

struct IpPrefix {
  IpAddr addr;   // as written; host bits are kept (Masked clears them)
  int bits = -1; // -1: not a valid prefix

  // "addr/bits" with a literal address; bits 0..32 for IPv4, 0..128 for IPv6.
  static Result<IpPrefix> Parse(std::string_view text);
  bool valid() const { return addr.valid() && bits >= 0; }
  // The same prefix with the host bits cleared.
  IpPrefix Masked() const;
  // Same family and the first bits bits equal.
  bool Contains(const IpAddr& a) const;
  // "addr/bits", the address as stored.
  std::string String() const;
  bool operator==(const IpPrefix&) const = default;
};

}  // namespace tarvosel::base
