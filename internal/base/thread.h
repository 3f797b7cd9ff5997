// Starting a thread can fail: the system may have no memory for its stack
// or be at its thread limit. std::thread says so by throwing, which nothing
// here catches, so one connection too many would end the whole program.
// StartThread hands the refusal back as an error instead, for the caller to
// turn away just the piece of work that needed the thread.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/error.h"

namespace tarvosel::base {

namespace detail {
// Consumes one refusal set by RefuseThreadStartsForTest; true when one was due.
bool takeTestRefusal();
Error threadStartError(const std::system_error& e);
}  // namespace detail

// fn on a new thread. When the thread cannot be started fn is destroyed
// without running, so what it owns should be held where the caller can
// still reach it (a shared pointer) if it must be cleaned up.
template <typename F>
Result<std::thread> StartThread(F&& fn) {
  try {
    if (detail::takeTestRefusal()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Fail(detail::threadStartError(e));
  }
}

// Tests: after the next `after` calls of StartThread succeed, n calls fail
// as a system out of threads would make them fail.
void RefuseThreadStartsForTest(int n, int after = 0);

}  // namespace tarvosel::base
