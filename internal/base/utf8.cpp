/*
 * Decodes and encodes single code points with the UTF-8 bit layout and builds validation,
 * counting, truncation and character classes on Decode. Decode consumes at least one byte of any
 * non-empty input, so every loop over it advances.
 */
#include "internal/base/utf8.h"

namespace tarvosel::base::utf8 {

std::pair<char32_t, std::size_t> Decode(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms and those above 0xF4 only
  // values past U+10FFFF, so they fall to the error branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2; r = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3; r = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4; r = b0 & 0x07; min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence consumes only its lead byte; the bytes after it are decoded on their own.
  if (s.size() < need) return {kRuneError, 1};
  for (std::size_t i = 1; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 builds 0, below 0x800, and gives (kRuneError, 1); ED A0
  // 80 builds U+D800 and fails the surrogate test.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need};
}

std::string Encode(char32_t r) {
  // Replacing invalid values first lets the branches below assume a valid range.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

bool Valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = Decode(s.substr(i));
    // A real U+FFFD in the text decodes with width 3, so only width 1 marks an invalid byte.
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  // Each invalid byte counts as one rune, because Decode gives it width 1.
  for (std::size_t i = 0; i < s.size(); ++count) i += Decode(s.substr(i)).second;
  return count;
}

std::string TruncateRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Cuts only at rune boundaries, so a valid s gives a valid prefix; an s of fewer than n runes
  // comes back whole.
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += Decode(s.substr(i)).second;
  return std::string(s.substr(0, i));
}

bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;        // C1 controls, no-break space
  if (r == 0xAD) return false;                      // soft hyphen (format)
  if (r >= 0x600 && r <= 0x605) return false;       // Arabic number signs (format)
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if (r == 0x1680) return false;                    // ogham space mark
  if (r >= 0x2000 && r <= 0x200F) return false;     // spaces, zero-width, marks
  if (r >= 0x2028 && r <= 0x202F) return false;     // separators, embeddings
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;     // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;     // noncharacters
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;         // U+xFFFE, U+xFFFF
  if (r >= 0xF0000) return false;                   // private use planes
  if (r >= 0xE0000 && r <= 0xE007F) return false;   // tags
  return r <= 0x10FFFF;
}

// U+0085 and U+00A0 count as space here even though IsPrint rejects them; the default branch
// covers U+2000 through U+200A.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace tarvosel::base::utf8
