// The process-wide log: one line per event, stamped with the local date and
// time ("2026/12/14 09:05:07 "), a line feed added when the message lacks
// one. Until a sink is set (the rotating log file), lines go to standard
// error and are not kept.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/format.h"

namespace tarvosel::base {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One whole line, stamp and line feed included. Called under the logger's
  // lock, so a sink sees lines one at a time and in order.
  virtual void WriteLine(std::string_view line) = 0;
};

// Replaces the destination of every later line; nullptr restores standard
// error. Returns the previous sink.
std::shared_ptr<LogSink> SetLogSink(std::shared_ptr<LogSink> sink);

// Writes message as one log line.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(std::string_view format, const Args&... args) {
  LogLine(Sprintf(format, args...));
}

// The stamp of a line logged at t: "YYYY/MM/DD hh:mm:ss " in local time.
std::string LogStamp(std::chrono::system_clock::time_point t);

}  // namespace tarvosel::base
