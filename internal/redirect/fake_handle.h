// An in-memory diversion handle for tests: packets queued with deliver()
// come out of Recv as captured outbound packets; Send records what the
// capture loop injects. forwardingHandle lends one to Run.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "internal/windivert/windivert.h"

namespace tarvosel::redirect {

class fakeHandle final : public windivert::Handle {
 public:
  struct Sent {
    std::vector<std::uint8_t> packet;
    windivert::Address addr;
  };

  void deliver(std::vector<std::uint8_t> p) {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }

  base::Result<std::size_t> Recv(std::span<std::uint8_t> buf, windivert::Address* a) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !in_.empty() || recv_shut_; });
    if (in_.empty()) return base::Fail(windivert::ErrorNumber(windivert::ErrNoData));
    auto p = std::move(in_.front());
    in_.pop_front();
    if (p.size() > buf.size()) return base::Fail(windivert::ErrorNumber(windivert::ErrInsufficientBuffer));
    std::copy(p.begin(), p.end(), buf.begin());
    *a = windivert::Address{};
    a->Flags = windivert::flagOutbound | 0x1;  // a layer bit that must survive
    a->Union[0] = 7;                           // interface index, passed back unchanged
    return p.size();
  }

  base::Status Send(std::span<const std::uint8_t> p, const windivert::Address& a) override {
    std::lock_guard lk(mu_);
    if (send_shut_) return base::Fail(windivert::ErrorNumber(windivert::ErrNoData));
    sent_.push_back(Sent{{p.begin(), p.end()}, a});
    cv_.notify_all();
    return {};
  }

  // Like the library's helper, notes in the record that the checksums are
  // valid; the capture loop must hand that record on to Send.
  base::Status CalcChecksums(std::span<std::uint8_t> p, windivert::Address& a) override {
    if (auto st = windivert::RecomputeChecksums(p); !st) return st;
    a.Flags |= windivert::flagIPChecksum | windivert::flagTCPChecksum;
    return {};
  }

  base::Status Shutdown(int how) override {
    std::lock_guard lk(mu_);
    if (how & windivert::ShutdownRecv) recv_shut_ = true;
    if (how & windivert::ShutdownSend) send_shut_ = true;
    ++shutdowns_;
    cv_.notify_all();
    return {};
  }

  base::Status Close() override {
    std::lock_guard lk(mu_);
    ++closes_;
    return {};
  }

  std::vector<Sent> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Waits (real time, bounded by the test's own timeout) until n packets
  // have been injected.
  void waitSent(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return sent_.size() >= n; });
  }
  int closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }
  int shutdowns() {
    std::lock_guard lk(mu_);
    return shutdowns_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> in_;
  std::vector<Sent> sent_;
  bool recv_shut_ = false, send_shut_ = false;
  int closes_ = 0, shutdowns_ = 0;
};

// What Run owns when a test hands it a fakeHandle that the test keeps, to
// look at it afterwards: every call goes on to the fake.
struct forwardingHandle final : windivert::Handle {
  explicit forwardingHandle(fakeHandle& f) : f_(f) {}
  base::Result<std::size_t> Recv(std::span<std::uint8_t> b, windivert::Address* a) override { return f_.Recv(b, a); }
  base::Status Send(std::span<const std::uint8_t> p, const windivert::Address& a) override { return f_.Send(p, a); }
  base::Status CalcChecksums(std::span<std::uint8_t> p, windivert::Address& a) override { return f_.CalcChecksums(p, a); }
  base::Status Shutdown(int how) override { return f_.Shutdown(how); }
  base::Status Close() override { return f_.Close(); }
  fakeHandle& f_;
};

}  // namespace tarvosel::redirect
