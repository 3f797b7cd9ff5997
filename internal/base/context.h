// Cancellation for long-running loops, in the manner of Go's context: a
// Context is done once it is cancelled, its deadline passes, or its parent
// is done. Loops poll Done(), block in Wait/WaitUntil, or register a callback
// (AfterDone) that wakes a blocked read by shutting its socket down.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace tarvosel::base {

using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  struct State;
  // Removes its callback on destruction; keep it as long as the callback may
  // run against objects it touches.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    // Removes the callback; one already running may still be running.
    void Reset();
    // Removes the callback and, when it is already running on another
    // thread, waits until it has returned and released what it captured.
    // Call it holding no lock that the callback takes, and never from the
    // callback itself.
    void Stop();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Never done.
  static Context Background();
  // A child that is done when cancel() is called or the parent is done.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that is also done at the deadline (steady clock), with the error
  // ErrDeadlineExceeded.
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                SteadyTime deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               std::chrono::nanoseconds d);

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Blocks until done.
  void Wait() const;
  // Blocks until done or until t; true when the context is done.
  bool WaitUntil(SteadyTime t) const;
  bool WaitFor(std::chrono::nanoseconds d) const {
    return WaitUntil(std::chrono::steady_clock::now() + d);
  }
  // Runs fn once when the context becomes done (at once, on this thread, when
  // it already is). fn runs on the cancelling thread and must not block.
  [[nodiscard]] Registration AfterDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Stops a registration (Registration::Stop) when the scope that made it
// ends, on every way out: a callback that touches what its scope's owner may
// free once the scope returns must have returned itself by then, and a
// Reset would let one already running go on. Declare it after the
// registration and before any lock the callback takes, so it runs once that
// lock is let go.
class StopOnExit {
 public:
  explicit StopOnExit(Context::Registration& r) : r_(r) {}
  ~StopOnExit() { r_.Stop(); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  Context::Registration& r_;
};

}  // namespace tarvosel::base
