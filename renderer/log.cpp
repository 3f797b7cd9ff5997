#include "renderer/log.h"

#include <cstdio>
#include <system_error>

namespace tarvosel::overlay {
namespace fs = std::filesystem;

namespace {

fs::path OldPath(const fs::path& p) {
  fs::path old = p;
  old += ".old";
  return old;
}

// Both steps may fail (nothing to delete, a viewer holding the file): the
// file then simply stays where it is and keeps growing.
void MoveToOld(const fs::path& p) {
  std::error_code ec;
  fs::remove(OldPath(p), ec);
  fs::rename(p, OldPath(p), ec);
}

}  // namespace

std::string LogStamp(const LocalTime& t) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%u-%u-%u %u:%u:%u", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

std::string HResult(std::string_view operation, std::int32_t status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(status)));
  std::string out(operation);
  out += " failed (0x";
  out += buf;
  out += ")";
  return out;
}

void Log::OpenBeside(const fs::path& exe_path) {
  if (exe_path.empty()) return;
  fs::path dir = exe_path.parent_path() / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  OpenFile(dir / "tarvosel-overlay.log");
}

void Log::OpenFile(const fs::path& file) {
  path_ = file;
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path_, ec);
  if (!ec && size > kRotateBytes) MoveToOld(path_);
  OpenStream();
}

void Log::OpenStream() {
  // Binary, with the CR LF written by hand: the file reads the same whichever
  // system wrote it.
  file_.open(path_, std::ios::out | std::ios::app | std::ios::binary);
}

void Log::Write(std::string_view message) {
  if (path_.empty()) return;
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path_, ec);
  if (!ec && size + message.size() + kLineMargin > kRotateBytes) {
    bool was_open = file_.is_open();
    if (was_open) file_.close();
    MoveToOld(path_);
    if (was_open) {
      file_.clear();
      OpenStream();
    }
  }
  if (!file_.is_open()) return;
  std::string line = LogStamp(clock_());
  line += ' ';
  line.append(message);
  line += "\r\n";
  file_.write(line.data(), static_cast<std::streamsize>(line.size()));
  file_.flush();
}

void Log::Close() {
  if (file_.is_open()) file_.close();
}

}  // namespace tarvosel::overlay
