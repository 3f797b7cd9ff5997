// Feeds arbitrary bytes to a client session's frame reader as if the relay
// sent them, with one stream open, and reads that stream until it ends.
// Keep-alives are off, so nothing in here waits on a timer. Seeds of whole
// relay sessions (data, window updates, streams the relay opens, more than
// the receive budget, a bad frame after good ones) are in
// fuzz/corpus/smux_frame_fuzz; without them inputs stay a few bytes long.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/smux/session.h"

namespace {

using namespace tarvosel;

class ReplayConn final : public base::ReadWriteCloser {
 public:
  ReplayConn(const std::uint8_t* d, std::size_t n) : data_(d, d + n) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> p) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed);
    if (pos_ == data_.size()) return base::Fail(base::ErrEOF);
    // Short reads on odd boundaries exercise the reader's reassembly.
    std::size_t n = std::min({p.size(), data_.size() - pos_, std::size_t{1} + (pos_ % 97)});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed);
    return p.size();
  }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  smux::Config cfg;
  cfg.KeepAliveDisabled = true;
  cfg.MaxReceiveBuffer = 65536;
  cfg.MaxStreamBuffer = 65536;
  auto s = smux::Session::Client(std::make_unique<ReplayConn>(data, size), cfg);
  if (!s) return 0;
  auto st = (*s)->OpenStream();  // id 3: inputs can address it
  if (!st) return 0;
  std::uint8_t buf[65536];
  for (;;) {
    auto r = (*st)->Read(buf);
    if (!r) break;
  }
  (void)(*s)->Close();
  return 0;
}
