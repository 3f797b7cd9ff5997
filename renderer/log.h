// The renderer's own log, "logs/tarvosel-overlay.log" beside the executable:
// one line per event, stamped with the local time, flushed at once, kept
// under about 5 MiB by moving a full file to ".old". Nothing about the log
// may ever stop the renderer, so every failure in here is swallowed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace tarvosel::overlay {

struct LocalTime {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The stamp of a line: "2026-3-5 7:4:9", no zero padding.
std::string LogStamp(const LocalTime& t);

// "<operation> failed (0x<status in lower-case hex, no leading zeros>)".
std::string HResult(std::string_view operation, std::int32_t status);

// The current local time, from the system.
LocalTime NowLocal();

// The running executable's full path (empty when it cannot be read).
std::filesystem::path ExecutablePath();

class Log {
 public:
  static constexpr std::uintmax_t kRotateBytes = 5 * 1024 * 1024;
  static constexpr std::uintmax_t kLineMargin = 32;

  using Clock = std::function<LocalTime()>;

  explicit Log(Clock clock = NowLocal) : clock_(std::move(clock)) {}

  // Opens the log in the folder "logs" beside the executable at exe_path.
  void OpenBeside(const std::filesystem::path& exe_path);
  // Opens (and first rotates, when it is over the limit) the log at file.
  void OpenFile(const std::filesystem::path& file);
  void Write(std::string_view message);
  void Close();

 private:
  void OpenStream();

  Clock clock_;
  std::filesystem::path path_;
  std::ofstream file_;
};

}  // namespace tarvosel::overlay
