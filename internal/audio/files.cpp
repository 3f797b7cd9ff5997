/*
 * Looks up a whole file by exact path: the embedded table by a linear scan of its entries, the
 * in-memory map by a keyed find. A miss is an error that wraps ErrNotExist.
 */
#include "internal/audio/files.h"

#include "internal/base/format.h"

namespace tarvosel::audio {

const base::Error ErrNotExist = base::Error::New("file does not exist");

base::Result<std::span<const std::uint8_t>> EmbeddedFiles::ReadFile(std::string_view path) const {
  for (const auto& f : files_) {
    // The first entry with a matching path wins, so a path repeated in the table hides its later
    // copies.
    if (f.path == path) return f.data;
  }
  return base::Fail(base::Errorf("open %s: %w", path, ErrNotExist));
}

base::Result<std::span<const std::uint8_t>> MemoryFiles::ReadFile(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return base::Fail(base::Errorf("open %s: %w", path, ErrNotExist));
  return std::span<const std::uint8_t>(it->second);
}

}  // namespace tarvosel::audio
