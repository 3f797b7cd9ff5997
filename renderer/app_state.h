// The renderer's message handling without the window system: frame intake
// (checks, decode, latest wins), the deferred render, coalesced rebuild
// requests, the cursor timer's on/off rule, the parent check and what a
// render failure leads to. The Win32 window procedure and the Linux
// stand-in's loop both drive it through AppHost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "internal/overlay/frame_layout.h"
#include "renderer/log.h"

namespace tarvosel::overlay {

class AppHost {
 public:
  virtual ~AppHost() = default;
  // Posts the render message (or its stand-in) to the control window.
  virtual void PostRender() = 0;
  virtual void PostRebuild() = 0;
  // Starts (or restarts) or stops the 16 ms cursor timer.
  virtual void SetCursorTimer(bool running) = 0;
  virtual bool ControlWindowPresent() const = 0;
  // Destroys the control window, which ends the message loop.
  virtual void DestroyControlWindow() = 0;
  // Throws away every device and surface and creates them again; ends with
  // AppState::RenderAfterRebuild when it got that far.
  virtual bool Rebuild() = 0;
  // Draws the scene on every surface, presents and commits: 0 or the status
  // of the last failure (see FoldSurfaces).
  virtual std::int32_t RenderSurfaces(const decoded::Scene& scene) = 0;
  // Ends the run with code once the message loop is left.
  virtual void SetExitCode(int code) = 0;
};

// The render pass's status rule: every surface is drawn and presented even
// after an earlier one failed; the status is the last failure (negative
// result); the composition is committed only when every surface succeeded,
// and a failing commit is the status then.
std::int32_t FoldSurfaces(std::size_t surfaces, const std::function<std::int32_t(std::size_t)>& draw,
                          const std::function<std::int32_t()>& commit);

class AppState {
 public:
  // Renders that fail one after another, each followed by a rebuild, before
  // the renderer gives up with kExitGraphics: the tray program's restart
  // backoff then paces the retries instead of a tight rebuild loop.
  static constexpr int kMaxFailedRenders = 5;

  AppState(Log& log, AppHost& host) : log_(log), host_(host) {}

  // WM_COPYDATA to the control window. has_data is false for a missing
  // COPYDATASTRUCT. True accepts the frame.
  bool OnCopyData(bool has_data, std::uint64_t tag, const void* data, std::size_t size);
  void OnRenderMessage();
  // The rebuild message: any process on the desktop can post it, so only a
  // rebuild this renderer asked for is carried out; others are ignored.
  void OnRebuildMessage();
  void OnCursorTick();
  void OnParentCheck(bool parent_ended);
  void RequestRebuild();
  // The control window now exists. The start-up rebuild runs before it is
  // made, so a rebuild that its render asked for waits until now to be
  // posted.
  void OnControlWindowCreated();
  // The render that ends a successful rebuild: an empty scene's failure
  // requests the next rebuild without a log line.
  void RenderAfterRebuild();

  const decoded::Scene& scene() const { return scene_; }
  bool has_pending_frame() const { return !pending_frame_.empty(); }

 private:
  void Render(bool quiet);
  static bool HasCursor(const decoded::Scene& scene);

  Log& log_;
  AppHost& host_;
  bool render_pending_ = false;
  bool rebuild_pending_ = false;
  // Asked for while there was no control window to post to.
  bool rebuild_held_ = false;
  int failed_renders_ = 0;
  std::vector<std::uint8_t> pending_frame_;
  decoded::Scene scene_;
};

}  // namespace tarvosel::overlay
