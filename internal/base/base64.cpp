/*
 * Encodes and decodes padded standard base64 and trims Unicode white space from both ends of a
 * string, following Go's rules. decodeBase64 reads groups of four symbols, skipping CR and LF.
 * When it meets padding it checks that the group may end there and that nothing follows, then
 * emits one to three bytes per group. corruptInput reports the offset in src of the offending
 * character. trimSpace walks forward with spaceAt and backward with spaceBefore over UTF-8 encoded
 * white space; EncodeBase64 writes whole groups, then a padded tail.
 */
#include "internal/base/base64.h"

#include "internal/base/format.h"

namespace tarvosel::base {
namespace {

// The position of a character is its 6-bit value; decodeChar is the inverse mapping.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char padChar = '=';

// Returns −1 for anything outside the alphabet, including '=', CR and LF, which the decoder then
// handles itself.
int decodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error corruptInput(std::size_t pos) {
  return Errorf("illegal base64 data at input byte %d", pos);
}

// Length in bytes of the UTF-8 white space at s[i..] (Unicode White_Space
// as Go's unicode.IsSpace sees it), or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // '\t' through '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+0085 and U+00A0 are the two-byte sequences that start with 0xC2.
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  // The two-byte case comes first so that a space in the last two bytes is still found; past this
  // check the three-byte tests never read beyond the end.
  if (i + 2 >= s.size()) return 0;
  unsigned char c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// The length of white space ending at s[..end), or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  // Tries lengths 1 to 3 and needs a match of exactly n bytes ending at end. A trailing C2 A0, for
  // example, fails at n = 1 (A0 alone) and matches at n = 2.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (spaceAt(s, end - n) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  // Stopping at start keeps the backward trim from re-reading what the forward trim consumed, so a
  // string of only spaces becomes empty.
  while (end > start) {
    std::size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// Standard base64 with required padding; CR and LF anywhere are skipped and
// the unused low bits of the last character need not be zero. Positions in
// errors count the characters of src, skipped ones included.
Result<Bytes> decodeBase64(std::string_view src) {
  Bytes out;
  // Each 4 characters give at most 3 bytes.
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  while (true) {
    int dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends on a group boundary ends decoding; an empty string gives no bytes.
        if (j == 0) return out;
        // Input that ends inside a group fails at the group's first character: "QUJ" fails at
        // offset 3 − 3 = 0.
        return Fail(corruptInput(si - static_cast<std::size_t>(j)));
      }
      char in = src[si++];
      int v = decodeChar(static_cast<unsigned char>(in));
      if (v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        // Decrementing j refills this slot, so a CR or LF takes no place in the group.
        --j;
        continue;
      }
      if (in != padChar) return Fail(corruptInput(si - 1));
      // Padding: only after two or three characters of a group.
      if (j < 2) return Fail(corruptInput(si - 1));
      // A group with two symbols needs "==", with CR or LF allowed between them; "QQ=" with
      // nothing after fails at offset src.size().
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return Fail(corruptInput(src.size()));
        if (src[si] != padChar) return Fail(corruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      // Any character after the padding other than CR or LF is an error at its offset.
      if (si < src.size()) return Fail(corruptInput(si));  // trailing garbage
      // dlen counts the real symbols, so dlen − 1 bytes are written: "QUI=" gives "AB" and "QQ=="
      // gives "A". The unused bits are ignored, so "QR==" also gives "A".
      dlen = j;
      end = true;
      break;
    }
    unsigned val = (unsigned(dbuf[0]) << 18) | (unsigned(dbuf[1]) << 12) | (unsigned(dbuf[2]) << 6) |
                   unsigned(dbuf[3]);
    std::uint8_t b3[3] = {static_cast<std::uint8_t>(val >> 16), static_cast<std::uint8_t>(val >> 8),
                          static_cast<std::uint8_t>(val)};
    // For a full group dlen stays 4 and all three bytes are written.
    out.insert(out.end(), b3, b3 + (dlen - 1));
    if (end) return out;
  }
}

}  // namespace

Result<Bytes> DecodeBase64(std::string_view s) { return decodeBase64(s); }

std::string_view TrimSpace(std::string_view s) { return trimSpace(s); }

std::string EncodeBase64(std::span<const std::uint8_t> k) {
  std::string out;
  out.reserve((k.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // "Man" is 0x4D616E, which splits into the 6-bit values 19, 22, 5 and 46, giving "TWFu".
  for (; i + 3 <= k.size(); i += 3) {
    unsigned v = (unsigned(k[i]) << 16) | (unsigned(k[i + 1]) << 8) | k[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte gives two symbols and "=="; two give three symbols and "=". For example, "M"
  // encodes as "TQ==".
  std::size_t rest = k.size() - i;
  if (rest > 0) {
    unsigned v = unsigned(k[i]) << 16;
    if (rest == 2) v |= unsigned(k[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : padChar;
    out += padChar;
  }
  return out;
}

}  // namespace tarvosel::base
