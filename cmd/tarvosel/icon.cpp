#include "cmd/tarvosel/icon.h"

#include <cstddef>

#include "internal/audio/files.h"

namespace tarvosel::app {

// Generated from the ICO at build time.
extern const audio::EmbeddedFile kIconFiles[];
extern const std::size_t kIconFilesCount;

std::span<const std::uint8_t> iconICO() { return kIconFiles[0].data; }

}  // namespace tarvosel::app
