/*
 * The Linux forms of log.h's two platform hooks: local time via localtime_r, with struct tm's
 * 1900-based year and 0-based month shifted, and the executable path read from /proc/self/exe,
 * empty on failure.
 */
#include <ctime>
#include <system_error>

#include "renderer/log.h"

namespace tarvosel::overlay {

LocalTime NowLocal() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return LocalTime{static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                   static_cast<unsigned>(tm.tm_mday),        static_cast<unsigned>(tm.tm_hour),
                   static_cast<unsigned>(tm.tm_min),         static_cast<unsigned>(tm.tm_sec)};
}

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace tarvosel::overlay
