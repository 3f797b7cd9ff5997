// The tray log: one file capped at 5 MiB with one older generation beside it
// (the same name with ".old" appended). It is the process logger's sink, so
// every record arrives whole and in order.
//
// Rotation replaces the old generation with the full file in one rename, so
// there is no moment without an old generation; when the rename fails (the
// file is held open by a program that does not share deletion), the records
// keep going into the same file and the next write tries again. An empty file
// is never rotated: a record larger than the cap goes into it whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace tarvosel::trayrelay {

inline constexpr std::int64_t kLogMaxBytes = 5 * 1024 * 1024;

// Moves from onto to, replacing to in one step.
using ReplaceFileFn = std::function<base::Status(const std::string& from, const std::string& to)>;

class rotatingFile final : public base::LogSink {
 public:
  rotatingFile(std::string path, std::int64_t max, ReplaceFileFn replace);
  ~rotatingFile() override;
  rotatingFile(const rotatingFile&) = delete;
  rotatingFile& operator=(const rotatingFile&) = delete;

  // Appends p as one record; the count written and the write's error.
  base::Result<std::size_t> Write(base::ByteSpan p);
  // The logger's entry: errors are dropped, as there is nowhere to report
  // them.
  void WriteLine(std::string_view line) override;

  const std::string& Path() const { return path_; }
  // Bytes counted in the current file.
  std::int64_t Size() const;
  base::Status open();

 private:
  mutable std::mutex mu_;
  std::intptr_t f_ = -1;  // platform file handle, -1 when none is open
  std::int64_t n_ = 0;
  std::string path_;
  std::int64_t max_;
  ReplaceFileFn replace_;
};

// Creates the folder of path (mode 0755) and opens the log for appending;
// on Windows other programs may read and write it meanwhile.
base::Result<std::shared_ptr<rotatingFile>> openRotatingLog(const std::string& path,
                                                            std::int64_t max = kLogMaxBytes,
                                                            ReplaceFileFn replace = nullptr);

namespace logfs {
// The platform side of the log file.
base::Status MakeDirs(const std::string& dir);
base::Result<std::intptr_t> OpenAppend(const std::string& path, std::int64_t* size);
// written counts the bytes that reached the file, also when the write
// fails part-way.
base::Status Write(std::intptr_t f, base::ByteSpan p, std::size_t& written);
void Close(std::intptr_t f);
base::Status Replace(const std::string& from, const std::string& to);
}  // namespace logfs

}  // namespace tarvosel::trayrelay
