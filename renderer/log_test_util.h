// The messages of a renderer log file, for tests: each line's date and time
// taken off. A line that does not end in CR LF, or whose stamp is not the
// unpadded local "2026-3-5 7:4:9", keeps a marker (" <no CR>", " <bad
// stamp>"), so a comparison with the expected messages shows it.
#pragma once

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace tarvosel::overlay::testing {

inline std::vector<std::string> ReadLogMessages(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.pop_back();
    // "Y-M-D h:m:s message"
    std::size_t date_end = line.find(' ');
    std::size_t time_end = date_end == std::string::npos ? date_end : line.find(' ', date_end + 1);
    std::string message = time_end == std::string::npos ? line : line.substr(time_end + 1);
    static const std::regex stamp(R"([1-9][0-9]{3}-[1-9][0-9]?-[1-9][0-9]? [1-9]?[0-9]:[1-9]?[0-9]:[1-9]?[0-9])");
    if (time_end == std::string::npos || !std::regex_match(line.substr(0, time_end), stamp)) {
      message += " <bad stamp>";
    }
    out.push_back(crlf ? message : message + " <no CR>");
  }
  return out;
}

}  // namespace tarvosel::overlay::testing
