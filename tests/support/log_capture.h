// The process-wide log caught in memory for a test: the lines as written,
// their text without the date stamp and line feed, searches over that text,
// and a bounded wait for a line that another thread is still to write.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/log.h"

namespace tarvosel::test {

// How a searched text must match a line's text.
enum class LogMatch {
  Whole,   // the whole line
  Prefix,  // its start
  Part,    // anywhere in it
};

// How long a wait for a line lasts in real time before the test gives up.
inline constexpr std::chrono::seconds kLogWait{20};

// The text of a written line: without the "YYYY/MM/DD hh:mm:ss " stamp and
// the line feed the logger adds.
inline std::string LogText(std::string_view line) {
  constexpr std::size_t kStamp = 20;
  line.remove_prefix(std::min(kStamp, line.size()));
  if (line.ends_with('\n')) line.remove_suffix(1);
  return std::string(line);
}

class LogCapture final : public base::LogSink {
 public:
  LogCapture() = default;
  // on_line hears of every line once it is kept (outside the capture's lock),
  // for a test that waits on more than the log or echoes it.
  explicit LogCapture(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}

  void WriteLine(std::string_view line) override {
    {
      std::lock_guard lk(mu_);
      written_.emplace_back(line);
    }
    cv_.notify_all();
    if (on_line_) on_line_(line);
  }

  // The lines as written, stamp and line feed included.
  std::vector<std::string> Written() const {
    std::lock_guard lk(mu_);
    return written_;
  }
  // The lines' text.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return textsFrom(0);
  }
  // The lines' text, forgotten here: the next Take sees only newer lines.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    auto texts = textsFrom(0);
    written_.clear();
    return texts;
  }
  // The text of line i.
  std::string At(std::size_t i) const {
    std::lock_guard lk(mu_);
    return LogText(written_.at(i));
  }

  // The index of the first line at from or later whose text matches.
  std::optional<std::size_t> Find(std::string_view text, LogMatch how = LogMatch::Whole,
                                  std::size_t from = 0) const {
    std::lock_guard lk(mu_);
    return findLocked(text, how, from);
  }
  bool Has(std::string_view text, LogMatch how = LogMatch::Whole) const {
    return Find(text, how).has_value();
  }
  int Count(std::string_view text, LogMatch how = LogMatch::Whole) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : written_) n += matches(LogText(l), text, how);
    return n;
  }
  // Waits at most limit for a line at from or later whose text matches, and
  // gives its index; nothing when none came in time.
  std::optional<std::size_t> WaitFor(std::string_view text, LogMatch how = LogMatch::Whole,
                                     std::size_t from = 0,
                                     std::chrono::milliseconds limit = kLogWait) const {
    std::unique_lock lk(mu_);
    std::optional<std::size_t> at;
    cv_.wait_for(lk, limit, [&] { return (at = findLocked(text, how, from)).has_value(); });
    return at;
  }

 private:
  static bool matches(std::string_view line, std::string_view text, LogMatch how) {
    switch (how) {
      case LogMatch::Whole:
        return line == text;
      case LogMatch::Prefix:
        return line.starts_with(text);
      case LogMatch::Part:
        return line.find(text) != std::string_view::npos;
    }
    return false;
  }
  std::optional<std::size_t> findLocked(std::string_view text, LogMatch how, std::size_t from) const {
    for (std::size_t i = from; i < written_.size(); ++i) {
      if (matches(LogText(written_[i]), text, how)) return i;
    }
    return std::nullopt;
  }
  std::vector<std::string> textsFrom(std::size_t from) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < written_.size(); ++i) out.push_back(LogText(written_[i]));
    return out;
  }

  const std::function<void(std::string_view)> on_line_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> written_;
};

// Makes a capture the process's log sink for as long as it lives, and puts
// back the sink it found; Restore puts it back early, for a test that looks
// at the lines only once nothing more can be logged.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>())
      : capture_(std::move(capture)), previous_(base::SetLogSink(capture_)) {}
  ~ScopedLogCapture() { Restore(); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  void Restore() {
    if (installed_) base::SetLogSink(std::move(previous_));
    installed_ = false;
  }
  LogCapture* operator->() const { return capture_.get(); }
  LogCapture& operator*() const { return *capture_; }
  const std::shared_ptr<LogCapture>& capture() const { return capture_; }

 private:
  std::shared_ptr<LogCapture> capture_;
  std::shared_ptr<base::LogSink> previous_;
  bool installed_ = true;
};

}  // namespace tarvosel::test
