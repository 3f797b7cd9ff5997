#include "internal/overlay/controller.h"

#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/thread.h"

namespace tarvosel::overlay {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kDefaultInitialBackoff = 100ms;
constexpr base::Duration kDefaultMaximumBackoff = 5s;
// A renderer that ran this long before failing starts again after the
// first delay.
constexpr base::Duration kHealthyRun = 30s;
constexpr base::Duration kWindowSearchLimit = 5s;
constexpr base::Duration kWindowSearchTick = 50ms;
constexpr std::chrono::milliseconds kSendTimeout = 250ms;
constexpr base::Duration kCloseWait = 2s;
constexpr base::Duration kTerminateWait = 1s;

// Waits with no deadline of their own still wake up now and then; nothing
// depends on it.
constexpr base::Duration kLongWait = std::chrono::hours(24);

enum Event : unsigned {
  kWake = 1,      // enabled may have changed
  kScene = 2,     // a newer scene was submitted
  kChildEnd = 4,  // the child's end result is in its slot
  kDone = 8,      // the run context ended
  kTime = 16,     // the wait's time is up
};

}  // namespace

// The run loop's mailbox: the one-slot wake and scenes signals and the
// children's end results, with one waiter (the run task) that sleeps on the
// controller's clock until something arrives or its time is up. The scenes
// signal carries no scene: what is sent is always the newest one, read again
// from the controller, so Submit copies its scene only once.
struct Controller::Hub {
  std::mutex mu;
  bool wake = false;
  bool scene = false;
  std::function<void()> interrupt;  // ends the run task's current sleep

  void notify() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      f = interrupt;
    }
    if (f) f();
  }

  void signalWake() {
    {
      std::lock_guard lk(mu);
      wake = true;
    }
    notify();
  }

  void signalScene() {
    {
      std::lock_guard lk(mu);
      scene = true;  // one waiting signal stands for any number of scenes
    }
    notify();
  }

  void takeScene() {
    std::lock_guard lk(mu);
    scene = false;
  }

  void putResult(ChildSlot& slot, base::Status result) {
    {
      std::lock_guard lk(mu);
      slot.result = std::move(result);
    }
    notify();
  }

  base::Status result(ChildSlot& slot) {
    std::lock_guard lk(mu);
    return *slot.result;
  }

  // Waits for the first of the events in want, or for the clock to reach
  // until. A wake signal is taken; a scene signal and an end result stay
  // until the caller takes them.
  Event waitFor(const base::Clock& clock, unsigned want, const base::Context* ctx,
                ChildSlot* slot, base::SteadyTime until) {
    for (;;) {
      std::optional<base::Context> sleep_ctx;
      std::function<void()> cancel;
      {
        std::lock_guard lk(mu);
        if ((want & kChildEnd) != 0 && slot->result) return kChildEnd;
        if ((want & kWake) != 0 && wake) {
          wake = false;
          return kWake;
        }
        if ((want & kScene) != 0 && scene) return kScene;
        if ((want & kDone) != 0 && ctx->Done()) return kDone;
        if (clock.Steady() >= until) return kTime;
        auto [c, f] = base::Context::WithCancel((want & kDone) != 0 ? *ctx : base::Context::Background());
        sleep_ctx.emplace(std::move(c));
        cancel = f;
        interrupt = f;
      }
      clock.SleepUntil(*sleep_ctx, until);
      {
        std::lock_guard lk(mu);
        interrupt = nullptr;
      }
      cancel();
    }
  }
};

Controller::Controller(std::string renderer_path, ControllerEnv env)
    : exePath_(std::move(renderer_path)),
      clock_(env.clock != nullptr ? *env.clock : base::SystemClock()),
      launcher_(env.launcher != nullptr ? *env.launcher : SystemProcessLauncher()),
      windows_(env.windows != nullptr ? *env.windows : SystemControlWindows()),
      ownPid_(env.own_pid != 0 ? env.own_pid : OwnProcessID()),
      initialBackoff_(env.initial_backoff > base::Duration::zero() ? env.initial_backoff
                                                                    : kDefaultInitialBackoff),
      maximumBackoff_(env.maximum_backoff > base::Duration::zero() ? env.maximum_backoff
                                                                    : kDefaultMaximumBackoff),
      hub_(std::make_shared<Hub>()) {}

Controller::~Controller() = default;

std::unique_ptr<Controller> NewController(std::string renderer_path) {
  return std::make_unique<Controller>(std::move(renderer_path), ControllerEnv{});
}

bool Controller::Enabled() const {
  std::shared_lock lk(mu_);
  return enabled_;
}

void Controller::SetEnabled(bool enabled) {
  bool changed = false;
  {
    std::unique_lock lk(mu_);
    changed = enabled_ != enabled;
    enabled_ = enabled;
  }
  if (changed) hub_->signalWake();
}

void Controller::Submit(const Scene& scene) {
  {
    std::unique_lock lk(mu_);
    latest_ = scene;
  }
  hub_->signalScene();
}

std::optional<Scene> Controller::latestScene() const {
  std::shared_lock lk(mu_);
  return latest_;
}

void Controller::Run(const base::Context& ctx) {
  base::Duration backoff = initialBackoff_;
  const base::Duration maximum = maximumBackoff_;
  for (;;) {
    while (!Enabled()) {
      if (hub_->waitFor(clock_, kWake | kDone, &ctx, nullptr, clock_.Steady() + kLongWait) == kDone) {
        return;
      }
    }
    const base::SteadyTime started = clock_.Steady();
    base::Status status = runChild(ctx);
    if (ctx.Done()) return;
    if (!Enabled() || status) {
      // Switched off (or off and on again before we looked): nothing failed.
      backoff = initialBackoff_;
      continue;
    }
    base::Logf("HUD overlay: renderer stopped unexpectedly: %v", status.error());
    if (clock_.Steady() - started >= kHealthyRun) backoff = initialBackoff_;
    if (hub_->waitFor(clock_, kWake | kDone, &ctx, nullptr, clock_.Steady() + backoff) == kDone) {
      return;
    }
    if (backoff < maximum) backoff = std::min(backoff * 2, maximum);
  }
}

base::Status Controller::runChild(const base::Context& ctx) {
  auto started = launcher_.StartHidden(exePath_, {"--parent-pid", std::to_string(ownPid_)});
  if (!started) return base::Fail(base::Errorf("start %s: %w", exePath_, started.error()));
  std::shared_ptr<ChildProcess> child = std::move(*started);
  const std::uint32_t pid = child->Pid();
  base::Logf("HUD overlay: started renderer pid %d", pid);

  auto slot = std::make_shared<ChildSlot>();
  // The exit waiter owns what it touches (the child, its slot, the hub), so
  // it may outlive this call; it ends when the child does, which stopChild
  // forces, so it is detached rather than joined.
  auto waiter = base::StartThread([child, slot, hub = hub_] { hub->putResult(*slot, child->Wait()); });
  if (!waiter) {
    // A renderer nobody watches could never be told apart from a hung one:
    // end it now and let the backoff try again.
    child->Terminate(1);
    (void)child->Wait();
    return base::Fail(base::Errorf("watch renderer: %w", waiter.error()));
  }
  waiter->detach();

  WindowWait found = waitForControlWindow(ctx, pid, slot);
  if (!found.status) {
    if (!found.process_exited) stopChild(0, *child, slot);
    return found.status;
  }
  const WindowHandle window = found.window;
  base::Logf("HUD overlay: connected to renderer pid %d", pid);

  if (auto scene = latestScene()) {
    if (auto s = sendScene(window, *scene); !s) {
      stopChild(window, *child, slot);
      return base::Fail(base::Errorf("send initial scene: %w", s.error()));
    }
  }
  for (;;) {
    switch (hub_->waitFor(clock_, kScene | kChildEnd | kWake | kDone, &ctx, slot.get(),
                          clock_.Steady() + kLongWait)) {
      case kScene: {
        hub_->takeScene();
        // Submit stores the scene before it signals, so there is one.
        std::optional<Scene> newest = latestScene();
        if (!newest) break;
        if (auto s = sendScene(window, *newest); !s) {
          stopChild(window, *child, slot);
          return base::Fail(base::Errorf("send scene: %w", s.error()));
        }
        break;
      }
      case kChildEnd: {
        base::Status result = hub_->result(*slot);
        if (result) return base::Fail(base::Error::New("renderer exited"));
        return result;
      }
      case kWake:
        if (Enabled()) break;
        stopChild(window, *child, slot);
        return {};
      case kDone:
        stopChild(window, *child, slot);
        return base::Fail(*ctx.Err());
      case kTime:
        break;
    }
  }
}

Controller::WindowWait Controller::waitForControlWindow(const base::Context& ctx,
                                                        std::uint32_t pid,
                                                        const std::shared_ptr<ChildSlot>& slot) {
  const base::SteadyTime deadline = clock_.Steady() + kWindowSearchLimit;
  base::SteadyTime next_tick = clock_.Steady() + kWindowSearchTick;
  for (;;) {
    // The first search runs at once: a renderer that is already up is
    // found without waiting for a tick.
    if (WindowHandle window = windows_.Find(pid); window != 0) return {window, false, {}};
    for (bool search = false; !search;) {
      switch (hub_->waitFor(clock_, kWake | kChildEnd | kDone, &ctx, slot.get(),
                            std::min(deadline, next_tick))) {
        case kTime:
          if (clock_.Steady() >= deadline) {
            return {0, false,
                    base::Fail(base::Error::New("timed out locating renderer control window"))};
          }
          next_tick += kWindowSearchTick;
          search = true;
          break;
        case kWake:
          if (!Enabled()) {
            return {0, false, base::Fail(base::Error::New("renderer disabled during startup"))};
          }
          search = true;
          break;
        case kChildEnd: {
          base::Status result = hub_->result(*slot);
          if (result) {
            return {0, true,
                    base::Fail(base::Error::New(
                        "renderer exited before creating its control window"))};
          }
          return {0, true,
                  base::Fail(base::Errorf("renderer exited before creating its control window: %w",
                                          result.error()))};
        }
        case kDone:
          return {0, false, base::Fail(*ctx.Err())};
        case kScene:
          break;
      }
    }
  }
}

base::Status Controller::sendScene(WindowHandle window, const Scene& scene) {
  // A scene that fails to encode still uses up its number.
  const std::uint64_t sequence = seq_.fetch_add(1) + 1;
  auto frame = Encode(scene, sequence);
  if (!frame) {
    base::Logf("HUD overlay: reject scene: %v", frame.error());
    return {};
  }
  return sendFrame(windows_, window, *frame, kSendTimeout);
}

void Controller::stopChild(WindowHandle window, ChildProcess& child,
                           const std::shared_ptr<ChildSlot>& slot) {
  if (window != 0) windows_.PostClose(window);
  // A child that has already ended is done with at once, window or not.
  if (hub_->waitFor(clock_, kChildEnd, nullptr, slot.get(), clock_.Steady() + kCloseWait) ==
      kChildEnd) {
    base::LogLine("HUD overlay: renderer stopped");
    return;
  }
  base::Logf("HUD overlay: renderer did not close in 2s; terminating owned pid %d", child.Pid());
  child.Terminate(1);
  hub_->waitFor(clock_, kChildEnd, nullptr, slot.get(), clock_.Steady() + kTerminateWait);
}

base::Status sendFrame(ControlWindows& windows, WindowHandle window, base::ByteSpan frame,
                       std::chrono::milliseconds timeout) {
  if (frame.empty()) return base::Fail(base::Error::New("empty frame"));
  auto accepted = windows.SendCopyData(window, ProtocolMagic, frame, timeout);
  if (!accepted) return base::Fail(accepted.error());
  if (!*accepted) return base::Fail(base::Error::New("renderer rejected scene"));
  return {};
}

}  // namespace tarvosel::overlay
