/*
 * Counts lines in the current window under the mutex and writes outside it; a line let through
 * takes, and zeroes, the count suppressed before it.
 */
#include "internal/redirect/ratelog.h"

#include "internal/base/log.h"

namespace tarvosel::redirect {

void rateLimitedLog::log(const std::string& line) {
  std::uint64_t held = 0;
  {
    std::lock_guard lk(mu_);
    auto now = clock_.Steady();
    // A zero count also opens the first window.
    if (in_window_ == 0 || now - window_start_ >= period_) {
      window_start_ = now;
      in_window_ = 0;
    }
    if (in_window_ >= burst_) {
      ++suppressed_;
      return;
    }
    ++in_window_;
    held = std::exchange(suppressed_, 0);
  }
  if (held == 0) {
    base::LogLine(line);
  } else {
    base::Logf("%s (%d similar lines suppressed)", line, held);
  }
}

}  // namespace tarvosel::redirect
