#include "internal/audio/held_log.h"

#include "internal/base/log.h"

namespace tarvosel::audio {

// Lines are written with mu_ held so that a line logged while Release runs
// still comes after the held ones (lock order: this, then the logger's).
void HeldLog::Line(std::string_view line) {
  std::lock_guard lk(mu_);
  if (released_) {
    base::LogLine(line);
  } else {
    held_.emplace_back(line);
  }
}

void HeldLog::Release() {
  std::lock_guard lk(mu_);
  if (released_) return;
  released_ = true;
  for (const auto& l : held_) base::LogLine(l);
  held_.clear();
}

std::vector<std::string> HeldLog::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

}  // namespace tarvosel::audio
