// An in-memory duplex byte pipe for tests: two connected ReadWriteClosers,
// each direction buffered up to a capacity so a stalled reader pushes back
// on the writer, as a transport does. Close of either end ends both
// directions for that end (its reads and writes fail with ErrClosed) and the
// other end reads EOF once the buffered bytes are gone.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/stream.h"

namespace tarvosel::smux::test {

class MemPipe {
 public:
  // One direction: a byte ring copied in and out with memcpy, so the
  // multiplexer benchmark measures the multiplexer and not the pipe.
  struct Dir {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::uint8_t> buf;
    std::size_t head = 0, size = 0;
    bool writerClosed = false;
    bool readerClosed = false;
    explicit Dir(std::size_t cap) : buf(cap) {}
  };

  class End final : public base::ReadWriteCloser {
   public:
    End(std::shared_ptr<Dir> in, std::shared_ptr<Dir> out) : in_(std::move(in)), out_(std::move(out)) {}
    ~End() override { (void)Close(); }
    base::Result<std::size_t> Read(std::span<std::uint8_t> p) override {
      std::unique_lock lk(in_->mu);
      in_->cv.wait(lk, [&] { return in_->size > 0 || in_->writerClosed || in_->readerClosed; });
      if (in_->readerClosed) return base::Fail(base::ErrClosed);
      if (in_->size == 0) return base::Fail(base::ErrEOF);
      std::size_t n = std::min({p.size(), in_->size, in_->buf.size() - in_->head});
      std::memcpy(p.data(), in_->buf.data() + in_->head, n);
      in_->head = (in_->head + n) % in_->buf.size();
      in_->size -= n;
      in_->cv.notify_all();
      return n;
    }
    base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
      std::size_t done = 0;
      std::unique_lock lk(out_->mu);
      while (done < p.size()) {
        out_->cv.wait(lk, [&] {
          return out_->size < out_->buf.size() || out_->writerClosed || out_->readerClosed;
        });
        if (out_->writerClosed || out_->readerClosed) return base::Fail(base::ErrClosed);
        const std::size_t tail = (out_->head + out_->size) % out_->buf.size();
        std::size_t n = std::min({p.size() - done, out_->buf.size() - out_->size, out_->buf.size() - tail});
        std::memcpy(out_->buf.data() + tail, p.data() + done, n);
        out_->size += n;
        done += n;
        out_->cv.notify_all();
      }
      return done;
    }
    // Room for a small frame, as a transport with a send window reports it.
    bool WriteReady() const override {
      std::lock_guard lk(out_->mu);
      return !out_->writerClosed && !out_->readerClosed && out_->buf.size() - out_->size >= kSmallWrite;
    }
    base::Status Close() override {
      for (auto* d : {in_.get(), out_.get()}) {
        std::lock_guard lk(d->mu);
        if (d == in_.get()) {
          d->readerClosed = true;
        } else {
          d->writerClosed = true;
        }
        d->cv.notify_all();
      }
      return {};
    }

   private:
    static constexpr std::size_t kSmallWrite = 64;
    std::shared_ptr<Dir> in_, out_;
  };

  static std::pair<std::unique_ptr<End>, std::unique_ptr<End>> Make(std::size_t cap = 1 << 20) {
    auto ab = std::make_shared<Dir>(cap);
    auto ba = std::make_shared<Dir>(cap);
    return {std::make_unique<End>(ba, ab), std::make_unique<End>(ab, ba)};
  }
};

}  // namespace tarvosel::smux::test
