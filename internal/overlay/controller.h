// The renderer controller: owns the renderer child process (tarvosel-overlay)
// for the tray program. It keeps the newest scene, runs one renderer while an
// overlay feature is on, hands it every new scene (the newest wins), restarts
// it after a failure with a growing delay (100 ms doubling to 5 s, back to
// 100 ms after a renderer that ran 30 s), and stops it when the features go
// off or the program shuts down.
//
// How it is meant to be run (the tray program's entry point):
//
//   auto path = overlay::RendererPath();          // log "HUD overlay: %v" on error
//   auto controller = overlay::NewController(path ? *path : "");
//   std::jthread run([&] { controller->Run(ctx); });   // its own task
//   ... the overlay feature state calls Submit and SetEnabled (never block) ...
//   cancel ctx, then wait (at most 3 s) for Run to return: it closes the
//   renderer on the way out.
//
// Lock order: callers may hold their own lock while calling Submit,
// SetEnabled or Enabled; the controller never calls out while holding its.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/overlay/child_process.h"
#include "internal/overlay/control_window.h"
#include "internal/overlay/scene.h"

namespace tarvosel::overlay {

// The renderer's path beside the running executable ("tarvosel-overlay.exe"
// on Windows, "tarvosel-overlay" on Linux), or "locate tray executable: %w".
base::Result<std::string> RendererPath();

// What the controller runs on; the defaults are the real ones. Tests put
// fakes here.
struct ControllerEnv {
  const base::Clock* clock = nullptr;        // SystemClock() when null
  ProcessLauncher* launcher = nullptr;       // SystemProcessLauncher() when null
  ControlWindows* windows = nullptr;         // SystemControlWindows() when null
  std::uint32_t own_pid = 0;                 // OwnProcessID() when 0
  base::Duration initial_backoff{0};         // 100 ms when not positive
  base::Duration maximum_backoff{0};         // 5 s when not positive
};

class Controller {
 public:
  Controller(std::string renderer_path, ControllerEnv env);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  bool Enabled() const;
  // Whether a renderer should run; a change wakes the run loop.
  void SetEnabled(bool enabled);
  // Keeps scene as the newest one and hands it to the run loop; never blocks.
  void Submit(const Scene& scene);
  // The run loop; returns only once ctx is done. Run it once, on its own task.
  void Run(const base::Context& ctx);

 private:
  friend struct ControllerTestPeer;
  struct Hub;
  // One child's end result, put there once by its exit waiter; guarded by
  // the hub's lock.
  struct ChildSlot {
    std::optional<base::Status> result;
  };
  struct WindowWait {
    WindowHandle window = 0;
    bool process_exited = false;
    base::Status status;
  };

  base::Status runChild(const base::Context& ctx);
  WindowWait waitForControlWindow(const base::Context& ctx, std::uint32_t pid,
                                  const std::shared_ptr<ChildSlot>& slot);
  base::Status sendScene(WindowHandle window, const Scene& scene);
  void stopChild(WindowHandle window, ChildProcess& child, const std::shared_ptr<ChildSlot>& slot);
  std::optional<Scene> latestScene() const;

  const std::string exePath_;
  const base::Clock& clock_;
  ProcessLauncher& launcher_;
  ControlWindows& windows_;
  const std::uint32_t ownPid_;
  const base::Duration initialBackoff_;
  const base::Duration maximumBackoff_;

  mutable std::shared_mutex mu_;  // guards enabled_ and latest_
  bool enabled_ = false;
  std::optional<Scene> latest_;

  std::shared_ptr<Hub> hub_;  // the wake and scenes signals; shared with exit waiters
  std::atomic<std::uint64_t> seq_{0};
};

// The controller of the tray program: real processes, windows and clock.
std::unique_ptr<Controller> NewController(std::string renderer_path);

}  // namespace tarvosel::overlay
