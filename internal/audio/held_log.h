// Lines that must not be lost before the program's log file is open.
//
// The tray program sets up its log file only after start-up has gone some
// way; the process logger writes to standard error until then, and a tray
// program has nobody reading that. The clip player is made before the log
// file exists, so its "audio: ..." lines are held here and written through
// the process logger once the owner calls Release (the tray calls it right
// after it has installed the log file sink). Every line logged after Release
// goes straight through.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvosel::audio {

class HeldLog {
 public:
  void Line(std::string_view line);
  // Writes the held lines in order and passes every later line on at once.
  // Idempotent.
  void Release();
  std::vector<std::string> Held() const;

 private:
  mutable std::mutex mu_;
  bool released_ = false;
  std::vector<std::string> held_;
};

}  // namespace tarvosel::audio
