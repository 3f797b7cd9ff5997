/*
 * Waits on a socket descriptor and, in the same poll call, on the eventfd that markClosed writes,
 * so a close wakes every thread parked in poll. init must run before waitReady or markClosed use
 * the eventfd.
 */
#include "internal/base/fd_waiter_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/format.h"

namespace tarvosel::base {

void FdTraits::Close(int fd) { ::close(fd); }

Error SysError(const char* op, int err) { return Errorf("%s: %s", op, std::strerror(err)); }

Status FdWaiter::init() {
  wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(SysError("eventfd", errno));
  return {};
}

Status FdWaiter::waitReady(short events, std::optional<SteadyTime> deadline) {
  for (;;) {
    if (closed.load()) return Fail(ErrClosed);
    int timeout_ms = -1;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return Fail(ErrTimeout);
      // Rounding the time left up, for example 1.2ms to 2ms, keeps poll from returning just before
      // the deadline. The next pass then finds no time left and returns ErrTimeout.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p[2] = {{fd.get(), events, 0}, {wake.get(), POLLIN, 0}};
    int n = ::poll(p, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    // The closed flag is checked after poll as well, so a close during the wait takes precedence
    // over a ready descriptor.
    if (closed.load() || (p[1].revents & POLLIN)) return Fail(ErrClosed);
    if (n > 0 && p[0].revents) return {};
  }
}

bool FdWaiter::markClosed() {
  if (closed.exchange(true)) return false;
  std::uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
  return true;
}

}  // namespace tarvosel::base
