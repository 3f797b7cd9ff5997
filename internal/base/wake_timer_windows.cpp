#include <windows.h>

#include <chrono>
#include <cstdint>

#include "internal/base/unique_handle.h"
#include "internal/base/wake_timer.h"
#include "internal/base/win32_error.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace tarvosel::base {
namespace {

struct HandleTraits {
  using Handle = HANDLE;
  static HANDLE Invalid() { return nullptr; }
  static void Close(HANDLE h) { ::CloseHandle(h); }
};
using UniqueKernelHandle = UniqueHandle<HandleTraits>;

}  // namespace

// A waitable timer carries the deadline, an auto-reset event the firings
// that must not be lost: setting a waitable timer clears a signal nobody has
// taken yet, so a Fire made through the timer would vanish under a later Arm
// (a stop request overtaken by a write moving the deadline). Fire, a setting
// the system refuses, and a signal found by Arm all go to the event, which
// only Wait takes.
struct WakeTimer::Impl {
  UniqueKernelHandle timer;
  UniqueKernelHandle kick;
};

Result<std::unique_ptr<WakeTimer>> WakeTimer::New() {
  auto impl = std::make_unique<Impl>();
  // Without the high-resolution flag a timer fires on the system tick
  // (15.6 ms by default), which would stretch every short retransmission
  // wait. Systems before Windows 10 1803 refuse the flag; their timers are
  // coarse but still correct.
  impl->timer.reset(::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                             TIMER_ALL_ACCESS));
  if (!impl->timer) impl->timer.reset(::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS));
  if (!impl->timer) return Fail(Win32Error("wake timer", ::GetLastError()));
  impl->kick.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!impl->kick) return Fail(Win32Error("wake timer", ::GetLastError()));
  return std::unique_ptr<WakeTimer>(new WakeTimer(std::move(impl)));
}

WakeTimer::WakeTimer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WakeTimer::~WakeTimer() = default;

void WakeTimer::Arm(SteadyTime t) {
  // A relative due time (negative, in 100 ns units) counts on the same
  // monotonic clock as steady_clock; an absolute one would follow the wall
  // clock. Rounded up so the timer never fires before t, and at least one
  // unit because zero would be taken as an absolute time.
  auto now = std::chrono::steady_clock::now();
  std::int64_t units = 1;
  if (t > now) {
    using Units = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    units = std::chrono::ceil<Units>(t - now).count();
    if (units < 1) units = 1;
  }
  LARGE_INTEGER due;
  due.QuadPart = -units;
  if (::WaitForSingleObject(impl_->timer.get(), 0) == WAIT_OBJECT_0) ::SetEvent(impl_->kick.get());
  if (!::SetWaitableTimer(impl_->timer.get(), &due, 0, nullptr, nullptr, FALSE)) {
    ::SetEvent(impl_->kick.get());
  }
}

void WakeTimer::Fire() { ::SetEvent(impl_->kick.get()); }

void WakeTimer::Disarm() {
  // Cancelling leaves a signalled timer signalled: at most a spare wake-up.
  // A failed cancel leaves the old deadline, which is no worse.
  ::CancelWaitableTimer(impl_->timer.get());
}

void WakeTimer::Wait() {
  HANDLE hs[2] = {impl_->kick.get(), impl_->timer.get()};
  DWORD r = ::WaitForMultipleObjects(2, hs, FALSE, INFINITE);
  // The wait reports the event alone when both are signalled; the timer's
  // signal is taken too, so that one firing of each kind makes one wake-up.
  // A failed wait returns at once, which waking early allows.
  if (r == WAIT_OBJECT_0) ::WaitForSingleObject(impl_->timer.get(), 0);
}

}  // namespace tarvosel::base
