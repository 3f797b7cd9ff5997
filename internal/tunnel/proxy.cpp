#include "internal/tunnel/proxy.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/thread.h"

namespace tarvosel::tunnel {
namespace {

void copyUntilEnd(base::Reader& src, base::Writer& dst) {
  std::vector<std::uint8_t> buf(kProxyBuffer);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return;
    if (*n == 0) continue;
    if (!dst.Write(std::span<const std::uint8_t>(buf.data(), *n))) return;
  }
}

// The copy from the game towards the relay. While the relay takes what it is
// given, the copy reads the game itself. A relay that keeps its session but
// stops taking this stream holds the copy in a write; the game's close then
// waits behind the bytes nobody reads, and neither copy would ever learn
// that the game client has gone. So once a write stands still, the watch
// task takes over the reading, a bounded amount ahead of the writes.
class towardsRelay {
 public:
  towardsRelay(base::Reader& src, base::Writer& dst, const base::Clock& clock,
               const std::function<void()>& closeBoth)
      : src_(src), dst_(dst), clock_(clock), closeBoth_(closeBoth) {}

  // Runs on the calling task until the game's bytes end or a write fails.
  base::Status copy(std::span<const std::uint8_t> first) {
    if (!first.empty()) {
      if (auto w = write(first); !w) return w;
    }
    std::vector<std::uint8_t> buf(kProxyBuffer);
    for (;;) {
      std::vector<std::uint8_t> taken;
      std::span<const std::uint8_t> chunk;
      bool readsAhead;
      {
        std::unique_lock lk(mu_);
        readsAhead = readAhead_;
        if (readsAhead) {
          cv_.wait(lk, [&] { return !queued_.empty() || ended_; });
          if (queued_.empty()) return {};
          taken = std::move(queued_.front());
          queued_.pop_front();
          queuedBytes_ -= taken.size();
          chunk = taken;
          cv_.notify_all();  // room for the reader
        }
      }
      if (!readsAhead) {
        auto n = src_.Read(buf);
        if (!n) return {};
        if (*n == 0) continue;
        chunk = std::span<const std::uint8_t>(buf.data(), *n);
      }
      if (!write(chunk)) return {};
    }
  }

  // One write towards the relay, in the watch's sight.
  base::Status write(std::span<const std::uint8_t> chunk) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      writing_ = true;
      ++writes_;
      wake = watchIdle_;
    }
    if (wake) cv_.notify_all();
    auto w = dst_.Write(chunk);
    std::lock_guard lk(mu_);
    writing_ = false;
    if (!w) return base::Fail(w.error());
    return {};
  }

  // Tells the watch that the copy has ended.
  void stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  // Runs on the watch task until the copy has ended (stop, and done
  // cancelled) or it has ended the copies itself.
  void watch(const base::Context& done) {
    if (!waitForAStalledWrite(done)) return;
    readAheadUntilTheGameEnds();
    // The game client has gone. Its last bytes may still be on their way to
    // the relay; only a write that stands still is given up.
    for (;;) {
      std::uint64_t before;
      {
        std::lock_guard lk(mu_);
        before = writes_;
      }
      if (!clock_.SleepFor(done, kStallAfterHangup)) return;
      std::lock_guard lk(mu_);
      if (stopped_) return;
      if (writing_ && writes_ == before) break;
    }
    base::Logf("proxy: game client gone and the relay took nothing for %s; closing the stream",
               kStallAfterHangup);
    closeBoth_();
  }

 private:
  // True once the copy has stood in one write for kReadAheadAfter; the
  // reading is then the watch's. The watch looks once per kReadAheadAfter
  // while writes go on, and waits without a timer once a whole period has
  // passed without one, so an idle connection costs it nothing.
  bool waitForAStalledWrite(const base::Context& done) {
    std::uint64_t looked = 0;  // writes_ when the watch last looked
    for (;;) {
      std::uint64_t write;
      {
        std::unique_lock lk(mu_);
        if (!writing_ && writes_ == looked) {
          watchIdle_ = true;
          cv_.wait(lk, [&] { return writing_ || stopped_; });
          watchIdle_ = false;
        }
        if (stopped_) return false;
        write = writes_;
      }
      if (!clock_.SleepFor(done, kReadAheadAfter)) return false;
      std::lock_guard lk(mu_);
      if (stopped_) return false;
      // Still the write that was under way a period ago. The copy is in a
      // write, not a read, so the game side is free to hand over; the copy
      // sees readAhead_ before it would read again.
      if (writing_ && writes_ == write) {
        readAhead_ = true;
        return true;
      }
      looked = write;
    }
  }

  // Reads the game side ahead of the writes until it ends (its close, a
  // reset, or Close of both sides) or the copy stops. Past kReadAheadLimit
  // it waits for the writes, and a close behind still more bytes stays
  // unseen until the relay takes some.
  void readAheadUntilTheGameEnds() {
    std::vector<std::uint8_t> buf(kProxyBuffer);
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return queuedBytes_ < kReadAheadLimit || stopped_; });
        if (stopped_) return;
      }
      auto n = src_.Read(buf);
      std::lock_guard lk(mu_);
      if (!n) {
        // What was read still goes on: a game client that sends and closes
        // expects its bytes delivered, as the direct copy would.
        ended_ = true;
        cv_.notify_all();
        return;
      }
      append(std::span<const std::uint8_t>(buf.data(), *n));
      cv_.notify_all();
    }
  }

  // Small reads share a chunk, so what is held stays close to what was read.
  void append(std::span<const std::uint8_t> p) {
    if (p.empty()) return;
    if (queued_.empty() || queued_.back().capacity() - queued_.back().size() < p.size()) {
      queued_.emplace_back().reserve(std::max(p.size(), kProxyBuffer));
    }
    auto& tail = queued_.back();
    tail.insert(tail.end(), p.begin(), p.end());
    queuedBytes_ += p.size();
  }

  base::Reader& src_;
  base::Writer& dst_;
  const base::Clock& clock_;
  const std::function<void()>& closeBoth_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool watchIdle_ = false;   // the watch waits for the next write
  bool writing_ = false;     // a write towards the relay is under way
  std::uint64_t writes_ = 0;  // writes begun
  bool readAhead_ = false;   // the watch reads the game side from now on
  bool ended_ = false;       // the game side has ended (read ahead)
  bool stopped_ = false;     // the copy has ended
  std::deque<std::vector<std::uint8_t>> queued_;
  std::size_t queuedBytes_ = 0;
};

}  // namespace

base::Status Proxy(base::ReadWriteCloser& a, base::ReadWriteCloser& b,
                   std::span<const std::uint8_t> first, const base::Clock& clock) {
  auto closeBoth = std::function<void()>([&] {
    (void)a.Close();
    (void)b.Close();
  });
  auto refuse = [&](const base::Error& e) {
    base::Logf("proxy: connection refused: %v", e);
    closeBoth();
  };

  auto back = base::StartThread([&] {
    copyUntilEnd(b, a);
    closeBoth();
  });
  if (!back) {
    refuse(back.error());
    return {};
  }

  towardsRelay up(a, b, clock, closeBoth);
  auto [done, endDone] = base::Context::WithCancel(base::Context::Background());
  auto watcher = base::StartThread([&, done = done] { up.watch(done); });
  if (!watcher) {
    refuse(watcher.error());
    back->join();
    return {};
  }

  auto firstWritten = up.copy(first);
  closeBoth();
  up.stop();
  endDone();
  back->join();
  watcher->join();
  return firstWritten;
}

}  // namespace tarvosel::tunnel
