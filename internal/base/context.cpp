#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvosel::base {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Keeps the link to the parent alive: removed when this state is done.
  Registration parent_link;

  // The callback running now (0: none), so that Stop can wait for it.
  std::uint64_t running = 0;

  void finish(const Error& why) {
    std::unique_lock lk(mu);
    if (done) return;
    done = true;
    err = why;
    cv.notify_all();
    // One callback at a time, each released before the next, so that Stop
    // knows when a callback's captures are gone.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      auto fn = std::move(it->second);
      callbacks.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
      running = 0;
      cv.notify_all();
    }
  }
};

namespace {

// One thread serves every context deadline of the process. It is detached on
// purpose: it lives as long as the process and holds only weak references.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }
  void Add(SteadyTime when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace(when, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { loop(); }).detach(); }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto weak = it->second;
      queue_.erase(it);
      lk.unlock();
      if (auto s = weak.lock()) s->finish(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (state_) {
    std::lock_guard lk(state_->mu);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

void Context::Registration::Stop() {
  if (state_) {
    std::unique_lock lk(state_->mu);
    if (state_->callbacks.erase(id_) == 0) {
      state_->cv.wait(lk, [&] { return state_->running != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  // Never destroyed, for the same reason as the system clock.
  static const auto* s = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*s);
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  {
    std::lock_guard lk(parent.state_->mu);
    s->deadline = parent.state_->deadline;
  }
  std::weak_ptr<State> weak = s;
  std::weak_ptr<State> weak_parent = parent.state_;
  s->parent_link = parent.AfterDone([weak, weak_parent] {
    auto child = weak.lock();
    auto p = weak_parent.lock();
    if (!child) return;
    std::optional<Error> why;
    if (p) {
      std::lock_guard lk(p->mu);
      why = p->err;
    }
    child->finish(why.value_or(ErrCanceled));
  });
  return {Context(s), [weak] {
            if (auto child = weak.lock()) {
              child->finish(ErrCanceled);
              // cancel may run on several threads at once: the link is
              // taken out under the child's lock so that one of them alone
              // releases it, outside that lock (releasing takes the
              // parent's).
              Registration link;
              {
                std::lock_guard lk(child->mu);
                link = std::move(child->parent_link);
              }
              link.Reset();
            }
          }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(ctx.state_->mu);
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
  }
  if (deadline <= std::chrono::steady_clock::now()) {
    ctx.state_->finish(ErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               std::chrono::nanoseconds d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

bool Context::Done() const {
  std::lock_guard lk(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

bool Context::WaitUntil(SteadyTime t) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, t, [&] { return state_->done; });
}

Context::Registration Context::AfterDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace tarvosel::base
