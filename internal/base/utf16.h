// UTF-16 text for the Win32 W calls, from and to the UTF-8 the program
// keeps everywhere else. Written without the system's converters so the
// same rules hold on every platform and in tests.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarvosel::base {

// UTF-16 of s for a NUL-terminated system string; invalid UTF-8 becomes
// U+FFFD. A NUL inside s cannot pass through such a string and is an error
// ("invalid argument: text contains NUL").
Result<std::u16string> ToUTF16(std::string_view s);
// UTF-8 of s; unpaired surrogates become U+FFFD.
std::string FromUTF16(std::u16string_view s);
#ifdef _WIN32
// s as the wide string the W calls take: there a wchar_t is one UTF-16 unit.
inline const wchar_t* WideCStr(const std::u16string& s) {
  return reinterpret_cast<const wchar_t*>(s.c_str());
}
// UTF-8 of n wide units the system wrote.
inline std::string FromWide(const wchar_t* s, std::size_t n) {
  return FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}
#endif

}  // namespace tarvosel::base
