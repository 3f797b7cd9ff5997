#include "internal/signedjson/base64.h"

#include <vector>

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace tarvosel::signedjson {
namespace {

int alphabetValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

base::Error corrupt(std::size_t at) {
  return base::Errorf("illegal base64 data at input byte %d", at);
}

}  // namespace

base::Result<base::Bytes> DecodeBase64(std::string_view s) {
  // Offsets in errors refer to s as given, line breaks included.
  std::vector<std::size_t> pos;
  pos.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r' && s[i] != '\n') pos.push_back(i);
  }
  base::Bytes out;
  out.reserve(pos.size() / 4 * 3);
  std::size_t i = 0;
  while (i < pos.size()) {
    std::uint32_t acc = 0;
    int got = 0;
    for (; got < 4; ++got) {
      if (i + static_cast<std::size_t>(got) >= pos.size()) {
        // Input ends inside a group: the padding is missing. The offset is
        // where the short group began, as key texts report it.
        return base::Fail(corrupt(s.size() - static_cast<std::size_t>(got)));
      }
      char c = s[pos[i + got]];
      if (c == '=') break;
      int v = alphabetValue(c);
      if (v < 0) return base::Fail(corrupt(pos[i + got]));
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    if (got == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      i += 4;
      continue;
    }
    // Padding: "xx==" or "xxx=", and nothing may follow it.
    std::size_t padAt = i + static_cast<std::size_t>(got);
    if (got < 2) return base::Fail(corrupt(pos[padAt]));
    if (got == 2) {
      if (padAt + 1 >= pos.size()) return base::Fail(corrupt(s.size()));
      if (s[pos[padAt + 1]] != '=') return base::Fail(corrupt(pos[padAt + 1]));
      if (padAt + 2 < pos.size()) return base::Fail(corrupt(pos[padAt + 2]));
      out.push_back(static_cast<std::uint8_t>(acc >> 4));
    } else {
      if (padAt + 1 < pos.size()) return base::Fail(corrupt(pos[padAt + 1]));
      out.push_back(static_cast<std::uint8_t>(acc >> 10));
      out.push_back(static_cast<std::uint8_t>(acc >> 2));
    }
    break;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = base::utf8::Decode(s);
    if (!(n > 1 || r != base::utf8::kRuneError) || !base::utf8::IsSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last rune: at most 4 bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [r, n] = base::utf8::Decode(s.substr(start));
    if (start + n != s.size()) {
      // Not a whole rune ending here: an invalid byte, never space.
      break;
    }
    if (!base::utf8::IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace tarvosel::signedjson
