/*
 * Parses a capture filter back into IPv4 prefixes. It strips the fixed head and the closing
 * parenthesis, then reads terms separated by " or " from left to right. Any break from the
 * grammar, a non-IPv4 address, an explicit /32 or set host bits rejects the whole filter, with an
 * error that quotes it.
 */
#include "internal/windivert/filter.h"

#include "internal/base/format.h"

namespace tarvosel::windivert {

base::Result<std::vector<base::IpPrefix>> ParseCaptureFilter(std::string_view filter) {
  constexpr std::string_view kHead = "outbound and !loopback and ip and tcp and (";
  constexpr std::string_view kTerm = "ip.DstAddr == ";
  constexpr std::string_view kOr = " or ";
  // The size check also rejects an empty term list, where "(" is followed directly by ")".
  if (!filter.starts_with(kHead) || !filter.ends_with(")") || filter.size() <= kHead.size() + 1) {
    return base::Fail(base::Errorf("filter %q: not a capture filter", filter));
  }
  std::string_view rest = filter.substr(kHead.size(), filter.size() - kHead.size() - 1);
  std::vector<base::IpPrefix> out;
  for (;;) {
    if (!rest.starts_with(kTerm)) return base::Fail(base::Errorf("filter %q: bad term", filter));
    rest.remove_prefix(kTerm.size());
    auto end = rest.find(kOr);
    std::string_view term = rest.substr(0, end);
    base::IpPrefix p;
    if (term.find('/') == std::string_view::npos) {
      auto ip = base::IpAddr::Parse(term);
      if (!ip || !ip->is4()) return base::Fail(base::Errorf("filter %q: bad address %q", filter, term));
      p = base::IpPrefix{*ip, 32};
    } else {
      auto parsed = base::IpPrefix::Parse(term);
      if (!parsed || !parsed->addr.is4() || parsed->bits == 32) {
        return base::Fail(base::Errorf("filter %q: bad prefix %q", filter, term));
      }
      p = *parsed;
    }
    if (!(p.Masked() == p)) return base::Fail(base::Errorf("filter %q: host bits set in %q", filter, term));
    out.push_back(p);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + kOr.size());
  }
  return out;
}

}  // namespace tarvosel::windivert
