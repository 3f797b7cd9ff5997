/*
 * Reads the parent process id from a command line, with one template behind the narrow and the
 * wide overloads.
 */
#include "renderer/process.h"

namespace tarvosel::overlay {
namespace {

template <typename Char>
std::uint32_t Parse(std::basic_string_view<Char> line) {
  // Spelled as characters so the same array serves char and wchar_t.
  static constexpr Char kFlag[] = {'-', '-', 'p', 'a', 'r', 'e', 'n', 't', '-', 'p', 'i', 'd'};
  const std::basic_string_view<Char> flag(kFlag, 12);
  auto at = line.find(flag);
  if (at == line.npos) return 0;
  std::size_t i = at + flag.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
    negative = line[i] == '-';
    ++i;
  }
  std::uint64_t value = 0;
  bool saturated = false;
  // Once past 4294967295 the value is pinned there, so value * 10 stays within 64 bits however
  // many digits follow.
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
    if (value > 0xFFFFFFFFu) {
      saturated = true;
      value = 0xFFFFFFFFu;
    }
  }
  // Saturation wins over the sign; otherwise "-1" gives 0 - 1, which wraps to 4294967295.
  if (saturated) return 0xFFFFFFFFu;
  std::uint32_t v = static_cast<std::uint32_t>(value);
  return negative ? static_cast<std::uint32_t>(0u - v) : v;
}

}  // namespace

std::uint32_t ParseParentPid(std::wstring_view command_line) { return Parse(command_line); }
std::uint32_t ParseParentPid(std::string_view command_line) { return Parse(command_line); }

}  // namespace tarvosel::overlay
