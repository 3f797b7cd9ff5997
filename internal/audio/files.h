// A read-only tree of files addressed by slash-separated paths. The alert
// clips are compiled into the program as such a tree; tests use one in
// memory so that a clip can be missing or damaged.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarvosel::audio {

// Wrapped by every "file not found" answer of a FileTree.
extern const base::Error ErrNotExist;  // "file does not exist"

class FileTree {
 public:
  virtual ~FileTree() = default;
  // The whole file; the bytes stay valid as long as the tree does.
  virtual base::Result<std::span<const std::uint8_t>> ReadFile(std::string_view path) const = 0;
};

// One entry of a table generated at build time.
struct EmbeddedFile {
  std::string_view path;
  std::span<const std::uint8_t> data;
};

// A tree over a static table (no copy is made).
class EmbeddedFiles final : public FileTree {
 public:
  explicit EmbeddedFiles(std::span<const EmbeddedFile> files) : files_(files) {}
  base::Result<std::span<const std::uint8_t>> ReadFile(std::string_view path) const override;

 private:
  std::span<const EmbeddedFile> files_;
};

// A tree whose files a test can put and remove.
class MemoryFiles final : public FileTree {
 public:
  void Put(std::string path, std::vector<std::uint8_t> data) { files_[std::move(path)] = std::move(data); }
  void Remove(const std::string& path) { files_.erase(path); }
  base::Result<std::span<const std::uint8_t>> ReadFile(std::string_view path) const override;

 private:
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> files_;
};

}  // namespace tarvosel::audio
