/*
 * Implements the lossy link as two End objects sharing one Shared block, which holds a Pipe per
 * direction and the random generator. Each End reads from its own inbound Pipe and writes into the
 * other one, rolling for loss and reordering on each write. Readers block on the Pipe's condition
 * variable until a datagram, a close or the deadline arrives. Both ends keep Shared alive through
 * a shared_ptr, so the Pipe pointers stay valid while either end exists.
 */
#include "internal/kcp/lossylink.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace tarvosel::kcp {

namespace {

struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<std::uint8_t>> q;
  std::optional<std::vector<std::uint8_t>> held;  // waits behind the next datagram
  bool closed = false;
  std::optional<base::SteadyTime> deadline;
};

struct Shared {
  LinkOptions opts;
  std::mutex rng_mu;
  std::mt19937_64 rng;
  std::uniform_real_distribution<double> dist{0.0, 1.0};
  Pipe to_a, to_b;
  explicit Shared(const LinkOptions& o) : opts(o), rng(o.seed) {}
  // Locked because both ends may write from different threads and draw from the one generator.
  double roll() {
    std::lock_guard lk(rng_mu);
    return dist(rng);
  }
};

class End final : public base::PacketConn {
 public:
  End(std::shared_ptr<Shared> sh, Pipe* in, Pipe* out, base::SockAddr self, base::SockAddr peer)
      : sh_(std::move(sh)), in_(in), out_(out), self_(self), peer_(peer) {}
  ~End() override { (void)Close(); }

  base::Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, base::SockAddr* from) override {
    std::unique_lock lk(in_->mu);
    for (;;) {
      // A closed end fails even when datagrams are still queued.
      if (in_->closed) return base::Fail(base::ErrClosed);
      if (!in_->q.empty()) break;
      if (in_->deadline) {
        // Times out only if, after waking, nothing arrived and the end was not closed. Other
        // wakeups loop to recheck.
        if (in_->cv.wait_until(lk, *in_->deadline) == std::cv_status::timeout && in_->q.empty() &&
            !in_->closed) {
          return base::Fail(base::ErrTimeout);
        }
      } else {
        in_->cv.wait(lk);
      }
    }
    auto d = std::move(in_->q.front());
    in_->q.pop_front();
    // A datagram longer than buf is cut to buf.size(), and the rest of it is lost.
    const std::size_t n = std::min(buf.size(), d.size());
    std::memcpy(buf.data(), d.data(), n);
    if (from) *from = peer_;
    return n;
  }

  base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> data, const base::SockAddr&) override {
    {
      std::lock_guard lk(in_->mu);
      if (in_->closed) return base::Fail(base::ErrClosed);
    }
    // A lost datagram still reports full success, so the writer cannot tell it from a delivered
    // one. The reorder roll is drawn only for datagrams that survive.
    if (sh_->opts.loss > 0 && sh_->roll() < sh_->opts.loss) return data.size();
    const bool hold = sh_->opts.reorder > 0 && sh_->roll() < sh_->opts.reorder;
    {
      std::lock_guard lk(out_->mu);
      // A full queue or a closed peer drops the datagram silently.
      if (out_->closed || out_->q.size() >= sh_->opts.queue_limit) return data.size();
      std::vector<std::uint8_t> d(data.begin(), data.end());
      // Only one datagram is held per direction. It is queued right after the next datagram
      // written in that direction and stays held until one is.
      if (hold && !out_->held) {
        out_->held = std::move(d);
      } else {
        out_->q.push_back(std::move(d));
        if (out_->held) {
          out_->q.push_back(std::move(*out_->held));
          out_->held.reset();
        }
      }
    }
    out_->cv.notify_all();
    return data.size();
  }

  base::Status Close() override {
    {
      std::lock_guard lk(in_->mu);
      in_->closed = true;
    }
    // Marks only this end's inbound pipe: its reader wakes with ErrClosed, its own writes fail,
    // and the peer's writes to it are dropped.
    in_->cv.notify_all();
    return {};
  }
  base::SockAddr LocalAddr() const override { return self_; }
  base::Status SetReadDeadline(std::optional<base::SteadyTime> t) override {
    {
      std::lock_guard lk(in_->mu);
      in_->deadline = t;
    }
    // Wakes a blocked reader so it waits again with the new deadline.
    in_->cv.notify_all();
    return {};
  }
  base::Status SetWriteDeadline(std::optional<base::SteadyTime>) override { return {}; }

 private:
  std::shared_ptr<Shared> sh_;
  Pipe* in_;
  Pipe* out_;
  base::SockAddr self_, peer_;
};

}  // namespace

LinkEnds NewLossyLink(const LinkOptions& opts) {
  auto sh = std::make_shared<Shared>(opts);
  LinkEnds e;
  e.addr_a = base::SockAddr{base::IpAddr::V4(10, 0, 0, 1), 1001};
  e.addr_b = base::SockAddr{base::IpAddr::V4(10, 0, 0, 2), 1002};
  e.a = std::make_unique<End>(sh, &sh->to_a, &sh->to_b, e.addr_a, e.addr_b);
  e.b = std::make_unique<End>(sh, &sh->to_b, &sh->to_a, e.addr_b, e.addr_a);
  return e;
}

}  // namespace tarvosel::kcp
