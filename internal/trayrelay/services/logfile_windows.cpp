/*
 * Win32 side of the log file's platform calls: paths are converted to UTF-16, the integer handle
 * that rotatingFile stores is the file's HANDLE, and rotation is a MoveFileExW that replaces the
 * old generation.
 */
#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/trayrelay/services/logfile.h"
#include "internal/trayrelay/platform/sys.h"

namespace tarvosel::trayrelay::logfs {

base::Status MakeDirs(const std::string& dir) {
  auto wd = ToUTF16(dir);
  if (!wd) return base::Fail(wd.error());
  std::error_code ec;
  // The path object is built from the converted wide string.
  std::filesystem::create_directories(std::filesystem::path(WideCStr(*wd)), ec);
  if (ec) return base::Fail(base::Errorf("mkdir %s: %s", dir, ec.message()));
  return {};
}

base::Result<std::intptr_t> OpenAppend(const std::string& path, std::int64_t* size) {
  auto wp = ToUTF16(path);
  if (!wp) return base::Fail(wp.error());
  // Appending only, and shared for reading and writing (not deleting) so a
  // viewer can follow the log while the program runs.
  HANDLE h = CreateFileW(WideCStr(*wp), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastSystemError(base::Sprintf("open %s", path)));
  *size = 0;
  LARGE_INTEGER li{};
  // When the size cannot be read it stays 0, so the file counts as empty.
  if (GetFileSizeEx(h, &li)) *size = li.QuadPart;
  return reinterpret_cast<std::intptr_t>(h);
}

base::Status Write(std::intptr_t f, base::ByteSpan p, std::size_t& written) {
  written = 0;
  while (written < p.size()) {
    // Each call writes at most 1 GiB (1 << 30 bytes), keeping the length within a DWORD; larger
    // spans take several calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(p.size() - written, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(f), p.data() + written, chunk, &n, nullptr)) {
      // Bytes reported before the failure are still added, so the caller's count matches what
      // reached the file.
      written += n;
      return base::Fail(LastSystemError("write log"));
    }
    written += n;
  }
  return {};
}

void Close(std::intptr_t f) { CloseHandle(reinterpret_cast<HANDLE>(f)); }

base::Status Replace(const std::string& from, const std::string& to) {
  auto wf = ToUTF16(from);
  if (!wf) return base::Fail(wf.error());
  auto wt = ToUTF16(to);
  if (!wt) return base::Fail(wt.error());
  // MOVEFILE_REPLACE_EXISTING lets the move overwrite the old generation; MOVEFILE_WRITE_THROUGH
  // makes the call return only after the move is flushed to disk.
  if (!MoveFileExW(WideCStr(*wf), WideCStr(*wt),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::Fail(LastSystemError(base::Sprintf("rename %s", from)));
  }
  return {};
}

}  // namespace tarvosel::trayrelay::logfs
