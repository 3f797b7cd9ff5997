// Per-packet failures can repeat thousands of times a second; a rate limit
// keeps them from flooding the log while still saying how many were held
// back.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "internal/base/clock.h"

namespace tarvosel::redirect {

class rateLimitedLog {
 public:
  // At most burst lines per period; the rest are counted and the count is
  // added to the next line that gets through.
  explicit rateLimitedLog(const base::Clock& clock, int burst = 5,
                          std::chrono::seconds period = std::chrono::seconds(10))
      : clock_(clock), burst_(burst), period_(period) {}

  void log(const std::string& line);

 private:
  const base::Clock& clock_;
  const int burst_;
  const std::chrono::seconds period_;
  std::mutex mu_;
  base::SteadyTime window_start_{};
  int in_window_ = 0;
  std::uint64_t suppressed_ = 0;
};

}  // namespace tarvosel::redirect
