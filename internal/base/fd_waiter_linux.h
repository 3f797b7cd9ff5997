// Linux sockets' shared waiting: a descriptor plus an eventfd that closing
// writes once. Every wait polls both, so closing wakes any thread parked in
// poll. Used by udp_linux.cpp and tcp_linux.cpp only; the poll event bits
// come from the caller, so this header needs no platform header.
#pragma once

#include <atomic>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/unique_handle.h"

namespace tarvosel::base {

struct FdTraits {
  using Handle = int;
  static int Invalid() { return -1; }
  static void Close(int fd);
};
using UniqueFd = UniqueHandle<FdTraits>;

// "op: strerror(err)".
Error SysError(const char* op, int err);

struct FdWaiter {
  UniqueFd fd;
  UniqueFd wake;
  std::atomic<bool> closed{false};

  // Makes the wake-up descriptor.
  Status init();
  // Waits until fd is ready for events (poll bits) or the deadline passes:
  // ErrTimeout at the deadline, ErrClosed once markClosed has run.
  Status waitReady(short events, std::optional<SteadyTime> deadline);
  // Marks closed and wakes every waiter; true on the first call only.
  bool markClosed();
};

}  // namespace tarvosel::base
