/*
 * Cuts tooltip text by UTF-16 units rather than by bytes, walking whole UTF-8 characters.
 */
#include "internal/base/utf8.h"
#include "internal/trayrelay/platform/tray.h"

namespace tarvosel::trayrelay {

std::string CutTooltip(std::string_view text, std::size_t maxUnits) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto [r, width] = base::utf8::Decode(text.substr(pos));
    std::size_t need = r > 0xFFFF ? 2 : 1;  // beyond the BMP: a surrogate pair
    // Stops before a character that does not fit whole: with 126 units used and maxUnits 127, a
    // pair is left out.
    if (units + need > maxUnits) break;
    units += need;
    pos += width;
  }
  return std::string(text.substr(0, pos));
}

}  // namespace tarvosel::trayrelay
