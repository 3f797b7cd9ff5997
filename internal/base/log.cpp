/*
 * Writes stamped lines to a replaceable sink, falling back to standard error. One mutex covers
 * both sink swaps and writes, so once SetLogSink returns, no later line reaches the old sink.
 */
#include "internal/base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "internal/base/clock.h"

namespace tarvosel::base {
namespace {

// Function-local statics are built on first use, so this mutex and the sink slot exist even when
// logging starts during other static initialization.
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<LogSink>& currentSink() {
  static std::shared_ptr<LogSink> sink;
  return sink;
}

}  // namespace

std::string LogStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::shared_ptr<LogSink> SetLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lk(logMutex());
  auto old = std::move(currentSink());
  currentSink() = std::move(sink);
  return old;
}

void LogLine(std::string_view message) {
  // The stamp and message are joined before the lock is taken, so only the write itself is
  // serialized.
  std::string line = LogStamp(SystemClock().Now());
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(logMutex());
  if (auto& sink = currentSink()) {
    sink->WriteLine(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace tarvosel::base
