// A scripted datagram connection on a FakeClock, for handshake and
// connection tests: a read returns the next queued datagram once its arrival
// time comes, or fails with ErrTimeout at the read deadline, and moves the
// clock exactly as far as a real wait would. Nothing sleeps.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/stream.h"

namespace tarvosel::noisetun::testing {

class fakePacketConn final : public base::PacketConn {
 public:
  struct Sent {
    base::SteadyTime at;
    base::SockAddr to;
    base::Bytes data;
  };

  fakePacketConn(base::FakeClock& clock, base::SockAddr local) : clock_(clock), local_(local) {}

  // Queues a datagram that arrives `after` from now.
  void Deliver(const base::SockAddr& from, base::Bytes data, base::Duration after = {}) {
    std::lock_guard lock(mu_);
    inbox_.push_back({clock_.Steady() + after, from, std::move(data)});
    std::stable_sort(inbox_.begin(), inbox_.end(),
                     [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
  }

  // Called after every write (outside the lock), e.g. to answer it.
  std::function<void(const Sent&)> onWrite;

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::optional<base::SteadyTime> readDeadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  base::Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, base::SockAddr* from) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::ErrClosed);
    const auto now = clock_.Steady();
    if (!inbox_.empty() && (!deadline_ || inbox_.front().at < *deadline_ || inbox_.front().at <= now)) {
      Arrival a = std::move(inbox_.front());
      inbox_.erase(inbox_.begin());
      if (a.at > now) clock_.Advance(a.at - now);
      const std::size_t n = std::min(buf.size(), a.data.size());
      std::copy_n(a.data.begin(), n, buf.begin());
      if (from) *from = a.from;
      return n;
    }
    if (!deadline_) return base::Fail(base::ErrClosed);  // would block for ever
    if (*deadline_ > now) clock_.Advance(*deadline_ - now);
    return base::Fail(base::ErrTimeout);
  }

  // The first datagram as ReadFrom gives it, then every one already due.
  base::Result<std::size_t> ReadBatch(std::span<Datagram> out) override {
    if (out.empty()) return std::size_t{0};
    auto first = ReadFrom(out[0].buf, &out[0].from);
    if (!first) return base::Fail(first.error());
    out[0].len = *first;
    std::size_t n = 1;
    std::lock_guard lock(mu_);
    while (n < out.size() && !inbox_.empty() && inbox_.front().at <= clock_.Steady()) {
      Arrival a = std::move(inbox_.front());
      inbox_.erase(inbox_.begin());
      out[n].len = std::min(out[n].buf.size(), a.data.size());
      std::copy_n(a.data.begin(), out[n].len, out[n].buf.begin());
      out[n].from = a.from;
      ++n;
    }
    return n;
  }

  base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> data, const base::SockAddr& to) override {
    Sent s{clock_.Steady(), to, base::Bytes(data.begin(), data.end())};
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(base::ErrClosed);
      sent_.push_back(s);
    }
    if (onWrite) onWrite(s);
    return data.size();
  }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }
  base::SockAddr LocalAddr() const override { return local_; }
  // Deadline settings (other than clearing) fail after this many succeeded.
  int deadlineSetsAllowed = 1 << 30;

  base::Status SetReadDeadline(std::optional<base::SteadyTime> t) override {
    std::lock_guard lock(mu_);
    if (t && deadlineSetsAllowed-- <= 0) return base::Fail(base::Error::New("setsockopt: no"));
    deadline_ = t;
    return {};
  }
  base::Status SetWriteDeadline(std::optional<base::SteadyTime>) override { return {}; }

 private:
  struct Arrival {
    base::SteadyTime at;
    base::SockAddr from;
    base::Bytes data;
  };
  base::FakeClock& clock_;
  base::SockAddr local_;
  mutable std::mutex mu_;
  std::vector<Arrival> inbox_;
  std::vector<Sent> sent_;
  std::optional<base::SteadyTime> deadline_;
  bool closed_ = false;
};

}  // namespace tarvosel::noisetun::testing
