// Feeds arbitrary bytes to a client session's frame reader as if the relay
// sent them, with one stream open, and reads that stream until it ends.
// The session is driven on this thread: no task starts, the reader runs
// here until the input ends or the receive budget is spent, and then the
// stream is read, which gives the budget back. Nothing in here waits on
// another thread or a timer. Seeds of whole relay sessions (data, window
// updates, streams the relay opens, more than the receive budget, a bad
// frame after good ones) are in fuzz/corpus/smux_frame_fuzz; without them
// inputs stay a few bytes long.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/smux/session.h"

namespace {

using namespace tarvosel;

// The relay's side of the transport: replays the input and swallows what
// the session writes.
class ReplayConn final : public base::ReadWriteCloser {
 public:
  ReplayConn(const std::uint8_t* d, std::size_t n) : data_(d, n) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> p) override {
    if (closed_) return base::Fail(base::ErrClosed);
    if (pos_ == data_.size()) return base::Fail(base::ErrEOF);
    // Short reads on odd boundaries exercise the reader's reassembly: they
    // double from one byte at the start, then vary up to about a kilobyte.
    std::size_t n = std::min({p.size(), data_.size() - pos_, std::size_t{1} + (pos_ % 1031)});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
    if (closed_) return base::Fail(base::ErrClosed);
    return p.size();
  }
  base::Status Close() override {
    closed_ = true;
    return {};
  }

 private:
  // The input outlives the session: libFuzzer keeps it for the whole call.
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  smux::Config cfg;
  cfg.KeepAliveDisabled = true;
  cfg.MaxReceiveBuffer = 65536;
  cfg.MaxStreamBuffer = 65536;
  auto s = smux::Session::DrivenClientForTest(std::make_unique<ReplayConn>(data, size), cfg);
  if (!s) return 0;
  auto st = (*s)->OpenStream();  // id 3: inputs can address it
  if (!st) return 0;
  static std::uint8_t buf[65536];
  for (bool more = true; more;) {
    more = (*s)->ReadFramesForTest();
    // A read that would wait means the reader has more to do; any other
    // failure ends the stream.
    for (;;) {
      auto r = (*st)->Read(buf);
      if (r) continue;
      if (!r.error().Is(base::ErrTimeout)) more = false;
      break;
    }
  }
  (void)(*st)->Close();
  (void)(*s)->Close();
  return 0;
}
