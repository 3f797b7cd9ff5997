#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "internal/base/fd_waiter_linux.h"
#include "internal/base/wake_timer.h"

namespace tarvosel::base {

// Two descriptors: the timerfd carries the deadline, an eventfd carries the
// firings that must not be lost. timerfd_settime throws away an expiration
// nobody has read yet, so a Fire made through the timer would vanish under a
// later Arm (a stop request overtaken by a write moving the deadline), and
// so would a deadline that passed while the sleeper was busy. Fire, a
// setting the kernel refuses, and an expiration found by Arm or Disarm all
// go to the eventfd instead, which only Wait empties.
struct WakeTimer::Impl {
  UniqueFd timer;
  UniqueFd kick;

  void fire() {
    std::uint64_t one = 1;
    // EAGAIN means the counter is already nonzero: the firing is there.
    while (::write(kick.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Moves an expiration that nobody has taken yet to the eventfd, before a
  // new setting would throw it away.
  void keepExpiration() {
    std::uint64_t n = 0;
    if (::read(timer.get(), &n, sizeof n) == static_cast<ssize_t>(sizeof n) && n > 0) fire();
  }

  void set(const itimerspec& spec, int flags) {
    keepExpiration();
    if (::timerfd_settime(timer.get(), flags, &spec, nullptr) != 0) fire();
  }
};

Result<std::unique_ptr<WakeTimer>> WakeTimer::New() {
  auto impl = std::make_unique<Impl>();
  impl->timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!impl->timer) return Fail(SysError("wake timer", errno));
  impl->kick.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->kick) return Fail(SysError("wake timer", errno));
  return std::unique_ptr<WakeTimer>(new WakeTimer(std::move(impl)));
}

WakeTimer::WakeTimer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WakeTimer::~WakeTimer() = default;

void WakeTimer::Arm(SteadyTime t) {
  // steady_clock is CLOCK_MONOTONIC here, so t is already the absolute time
  // the timerfd wants. An it_value of zero would disarm it instead: a time
  // at or before the clock's start becomes 1 ns, long past, which fires at
  // once.
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 1) ns = 1;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  impl_->set(spec, TFD_TIMER_ABSTIME);
}

void WakeTimer::Fire() { impl_->fire(); }

void WakeTimer::Disarm() { impl_->set(itimerspec{}, 0); }

void WakeTimer::Wait() {
  for (;;) {
    pollfd p[2] = {{impl_->kick.get(), POLLIN, 0}, {impl_->timer.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Out of kernel memory for the poll: waking early is allowed, and the
      // caller comes back after checking its own state.
      return;
    }
    // Both are read when both are ready, so one firing of each kind makes
    // one wake-up and not a spare one later.
    bool fired = false;
    for (const pollfd& q : p) {
      if (!(q.revents & POLLIN)) continue;
      std::uint64_t n = 0;
      // EAGAIN: another thread's Arm or Disarm took the expiration first and
      // moved it to the eventfd, which the next poll finds.
      if (::read(q.fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n) && n > 0) fired = true;
    }
    if (fired) return;
  }
}

}  // namespace tarvosel::base
