// A bounded multi-producer queue with close, in the manner of a Go channel:
// TryPush never blocks (the tee's pumps rely on that), Push and Pop block
// until there is room or an item, or until the queue is closed or the
// context is done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/context.h"

namespace tarvosel::base {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when full or closed.
  bool TryPush(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for room; false when closed or ctx is done first.
  bool Push(T v, const Context& ctx = Context::Background()) {
    auto wake = ctx.AfterDone([this] { notifyAll(); });
    StopOnExit stopWake(wake);  // the queue may be gone once this returns
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    items_.push_back(std::move(v));
    lk.unlock();
    cv_.notify_all();
    return true;
  }

  // The next item; nullopt once the queue is closed and drained, or when
  // ctx is done.
  std::optional<T> Pop(const Context& ctx = Context::Background()) {
    auto wake = ctx.AfterDone([this] { notifyAll(); });
    StopOnExit stopWake(wake);  // the queue may be gone once this returns
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (items_.empty() || ctx.Done()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  // Later pushes fail; Pop drains what is queued, then returns nullopt.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  void notifyAll() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tarvosel::base
