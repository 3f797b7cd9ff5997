// UTF-8 decoding with Go's rules (invalid bytes decode as U+FFFD of width 1),
// shared by the quoting formatter and the JSON readers and writers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tarvosel::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// The first rune of s and its width in bytes; (kRuneError, 1) for an invalid
// or truncated sequence, (kRuneError, 0) for an empty s.
std::pair<char32_t, std::size_t> Decode(std::string_view s);
// The UTF-8 form of r; invalid code points (surrogates, > U+10FFFF) encode
// as U+FFFD.
std::string Encode(char32_t r);
bool Valid(std::string_view s);
std::size_t RuneCount(std::string_view s);
// The first n runes of s.
std::string TruncateRunes(std::string_view s, std::size_t n);
// Go's unicode.IsPrint, approximated without the full Unicode tables: ASCII
// graphic characters and space, and every other valid code point except
// controls, format characters, separators other than U+0020, private use,
// surrogates and noncharacters.
bool IsPrint(char32_t r);
// Go's unicode.IsSpace.
bool IsSpace(char32_t r);

}  // namespace tarvosel::base::utf8
