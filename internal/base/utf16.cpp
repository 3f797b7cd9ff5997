/*
 * Converts between UTF-8 and UTF-16 one code point at a time, splitting those above U+FFFF into
 * surrogate pairs and joining pairs back.
 */
#include "internal/base/utf16.h"

#include "internal/base/utf8.h"

namespace tarvosel::base {

Result<std::u16string> ToUTF16(std::string_view s) {
  std::u16string out;
  // Each input byte gives at most one UTF-16 unit, since a four-byte sequence becomes a two-unit
  // pair.
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = utf8::Decode(s);
    if (r == 0) return Fail(Error::New("invalid argument: text contains NUL"));
    // U+1F600: 0xF600 after subtracting, giving 0xD83D (0xD800 + 0x3D) and 0xDE00 (0xDC00 +
    // 0x200).
    if (r >= 0x10000) {
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t r = s[i];
    // Only a high surrogate directly followed by a low one is joined; any other unit goes to
    // Encode alone.
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    out += utf8::Encode(r);  // lone surrogates encode as U+FFFD
  }
  return out;
}

}  // namespace tarvosel::base
