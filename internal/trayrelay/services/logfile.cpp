#include "internal/trayrelay/services/logfile.h"

#include <filesystem>

namespace tarvosel::trayrelay {

rotatingFile::rotatingFile(std::string path, std::int64_t max, ReplaceFileFn replace)
    : path_(std::move(path)), max_(max), replace_(replace ? std::move(replace) : logfs::Replace) {}

rotatingFile::~rotatingFile() {
  if (f_ != -1) logfs::Close(f_);
}

base::Status rotatingFile::open() {
  std::int64_t size = 0;
  auto f = logfs::OpenAppend(path_, &size);
  if (!f) return base::Fail(f.error());
  f_ = *f;
  n_ = size;
  return {};
}

base::Result<std::size_t> rotatingFile::Write(base::ByteSpan p) {
  std::lock_guard lk(mu_);
  auto len = static_cast<std::int64_t>(p.size());
  if (f_ != -1 && n_ > 0 && n_ + len > max_) {
    logfs::Close(f_);
    f_ = -1;
    // On failure the old generation is untouched and open() below picks the
    // same file up again at its full size, so the next write retries.
    (void)replace_(path_, path_ + ".old");
  }
  if (f_ == -1) {
    if (auto r = open(); !r) return base::Fail(r.error());
  }
  std::size_t written = 0;
  auto w = logfs::Write(f_, p, written);
  // What reached the file counts towards the cap even when the rest failed.
  n_ += static_cast<std::int64_t>(written);
  if (!w) return base::Fail(w.error());
  return written;
}

void rotatingFile::WriteLine(std::string_view line) {
  (void)Write(base::ByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

std::int64_t rotatingFile::Size() const {
  std::lock_guard lk(mu_);
  return n_;
}

base::Result<std::shared_ptr<rotatingFile>> openRotatingLog(const std::string& path,
                                                            std::int64_t max,
                                                            ReplaceFileFn replace) {
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (auto r = logfs::MakeDirs(dir.string()); !r) return base::Fail(r.error());
  }
  auto f = std::make_shared<rotatingFile>(path, max, std::move(replace));
  {
    if (auto r = f->open(); !r) return base::Fail(r.error());
  }
  return f;
}

}  // namespace tarvosel::trayrelay
