#include "internal/relay/capture.h"

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/log.h"

namespace tarvosel::relay {

namespace {

// Cuts the answer into lines as they arrive, holding at most one partial
// line and refusing over-long lines and answers.
class LineReader {
 public:
  explicit LineReader(base::Reader& r) : r_(r) {}

  // The next line without its LF (and a CR directly before it); nullopt at
  // the end of the stream; an error for a failed read or a limit passed.
  base::Result<std::optional<std::string>> Next() {
    for (;;) {
      auto lf = pending_.find('\n', scanned_);
      if (lf != std::string::npos) {
        if (lf > kMaxCaptureLine) return tooLong();
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = pending_.size();
      if (scanned_ > kMaxCaptureLine) return tooLong();
      if (eof_) {
        if (pending_.empty()) return std::optional<std::string>();
        std::string line = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      char buf[4096];
      auto n = r_.Read({reinterpret_cast<std::uint8_t*>(buf), sizeof buf});
      if (!n) {
        if (n.error().Is(base::ErrEOF)) {
          eof_ = true;
          continue;
        }
        return base::Fail(n.error());
      }
      total_ += *n;
      if (total_ > kMaxCaptureAnswer) {
        return base::Fail(base::Errorf("capture-list response longer than %d bytes", kMaxCaptureAnswer));
      }
      pending_.append(buf, *n);
    }
  }

 private:
  base::Result<std::optional<std::string>> tooLong() {
    return base::Fail(base::Errorf("capture-list line longer than %d bytes", kMaxCaptureLine));
  }
  base::Reader& r_;
  std::string pending_;
  std::size_t scanned_ = 0;
  std::size_t total_ = 0;
  bool eof_ = false;
};

}  // namespace

base::Result<std::vector<base::IpPrefix>> ParseCaptureListResponse(base::Reader& r) {
  LineReader lines(r);
  auto first = lines.Next();
  if (!first) return base::Fail(first.error());
  if (!*first) return base::Fail(base::Error::New("empty capture-list response"));
  std::string_view head = base::TrimSpace(**first);
  if (head.starts_with("ERR ")) {
    // The relay's own text: quoted, so a NUL, an escape sequence or a bare
    // CR in it reaches neither the log nor the terminal as it came.
    return base::Fail(base::Errorf("server rejected capture-list request: %q", base::TrimSpace(head.substr(4))));
  }
  if (head == "ERR") return base::Fail(base::Error::New("server rejected capture-list request"));
  if (head != kCaptureListOK) {
    return base::Fail(base::Errorf("unexpected capture-list response %q", head));
  }
  std::vector<std::string> entries;
  for (;;) {
    auto line = lines.Next();
    if (!line) return base::Fail(line.error());
    if (!*line) break;
    entries.push_back(std::move(**line));
  }
  return ParseCaptureList(entries);
}

base::Result<std::vector<base::IpPrefix>> ParseCaptureList(const std::vector<std::string>& entries) {
  std::vector<base::IpPrefix> out;
  for (const auto& e : entries) {
    auto p = parseCaptureEntry(e);
    if (!p) return base::Fail(p.error());
    if (*p) out.push_back(**p);
  }
  if (out.empty()) return base::Fail(base::Error::New("capture list is empty"));
  return out;
}

base::Result<std::optional<base::IpPrefix>> parseCaptureEntry(std::string_view entry) {
  if (auto hash = entry.find('#'); hash != std::string_view::npos) entry = entry.substr(0, hash);
  entry = base::TrimSpace(entry);  // Unicode white space, as every text the tunnel reads
  if (entry.empty()) return std::optional<base::IpPrefix>();
  if (entry.find('/') != std::string_view::npos) {
    auto p = base::IpPrefix::Parse(entry);
    if (!p) return base::Fail(p.error());
    return std::optional<base::IpPrefix>(*p);
  }
  std::string_view addr = entry;
  if (auto pct = entry.find('%'); pct != std::string_view::npos) {
    addr = entry.substr(0, pct);
    // Only an IPv6 address can carry a zone, and the zone must name
    // something; both as the address syntax has it.
    auto ip = base::IpAddr::Parse(addr);
    if (!ip || !ip->is6() || pct + 1 == entry.size()) {
      return base::Fail(base::Errorf("ParseAddr(%q): invalid IP address", entry));
    }
  }
  auto ip = base::IpAddr::Parse(addr);
  if (!ip) return base::Fail(ip.error());
  return std::optional<base::IpPrefix>(base::IpPrefix{*ip, ip->is4() ? 32 : 128});
}

void logCapturePrefixes(const std::vector<base::IpPrefix>& prefixes) {
  base::Logf("capture list received: %d destination prefixes", prefixes.size());
  for (const auto& p : prefixes) base::Logf("capture list: divert %s", p);
}

}  // namespace tarvosel::relay
