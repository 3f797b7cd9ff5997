// The process-wide log caught line by line for the controller's tests that
// run real processes, where a test can only wait for what the log says.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/log.h"

namespace tarvosel::overlay {

class LogLines final : public base::LogSink {
 public:
  void WriteLine(std::string_view line) override {
    {
      std::lock_guard lk(mu_);
      // Without the date and time stamp and the line feed.
      lines_.emplace_back(line.substr(20, line.size() - 21));
    }
    cv_.notify_all();
  }
  // Waits (20 s at most) for a line at index from or later that starts with
  // prefix, and gives its index.
  std::optional<std::size_t> waitFor(const std::string& prefix, std::size_t from = 0) {
    std::unique_lock lk(mu_);
    std::optional<std::size_t> at;
    cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].starts_with(prefix)) {
          at = i;
          return true;
        }
      }
      return false;
    });
    return at;
  }
  std::string at(std::size_t i) {
    std::lock_guard lk(mu_);
    return lines_.at(i);
  }
  bool has(const std::string& prefix) {
    std::lock_guard lk(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tarvosel::overlay
