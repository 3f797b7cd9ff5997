/*
 * Carries out AppState's message handling. A frame is checked and decoded on arrival, kept as raw
 * bytes, and decoded again when the posted render message is handled. Each render's status comes
 * back from the host. A failure leads to one coalesced rebuild request, or to exit once
 * kMaxFailedRenders fail in a row.
 */
#include "renderer/app_state.h"

#include <string>
#include <utility>

#include "renderer/process.h"
#include "renderer/protocol.h"

namespace tarvosel::overlay {

std::int32_t FoldSurfaces(std::size_t surfaces, const std::function<std::int32_t(std::size_t)>& draw,
                          const std::function<std::int32_t()>& commit) {
  std::int32_t status = 0;
  // Every surface is drawn even after a failure. With statuses 0, -1 and -2 the result is -2, and
  // commit is never called.
  for (std::size_t i = 0; i < surfaces; ++i) {
    std::int32_t s = draw(i);
    if (s < 0) status = s;
  }
  if (status != 0) return status;
  std::int32_t c = commit();
  // A positive commit result counts as success.
  return c < 0 ? c : 0;
}

bool AppState::OnCopyData(bool has_data, std::uint64_t tag, const void* data, std::size_t size) {
  // These refusals return without a log line; only a decode failure is logged.
  if (!has_data || tag != ProtocolMagic || data == nullptr || size > MaxSceneSize) return false;
  decoded::Scene scene;
  std::string error;
  if (!DecodeScene(data, size, scene, error)) {
    log_.Write("rejected scene: " + error);
    return false;
  }
  // The sender's buffer lives only as long as the send: keep a copy, and
  // let a newer frame replace one that has not been drawn yet.
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  pending_frame_.assign(bytes, bytes + size);
  // One posted render serves any number of frames that arrive before it is handled.
  if (!render_pending_) {
    render_pending_ = true;
    host_.PostRender();
  }
  return true;
}

void AppState::OnRenderMessage() {
  render_pending_ = false;
  if (pending_frame_.empty()) return;
  decoded::Scene scene;
  std::string error;
  if (!DecodeScene(pending_frame_.data(), pending_frame_.size(), scene, error)) return;
  // Swapping with an empty vector frees the buffer, which can hold up to MaxSceneSize bytes.
  std::vector<std::uint8_t>().swap(pending_frame_);
  scene_ = std::move(scene);
  // The cursor timer follows the new scene, and is left alone when the control window is gone.
  if (host_.ControlWindowPresent()) host_.SetCursorTimer(HasCursor(scene_));
  Render(false);
}

void AppState::OnRebuildMessage() {
  if (!rebuild_pending_) return;
  rebuild_pending_ = false;
  host_.Rebuild();
}

void AppState::OnCursorTick() {
  // Ticks redraw only while the scene holds a rainbow cursor command.
  if (HasCursor(scene_)) Render(false);
}

void AppState::OnParentCheck(bool parent_ended) {
  if (!parent_ended) return;
  log_.Write("parent exited");
  host_.DestroyControlWindow();
}

void AppState::RequestRebuild() {
  if (rebuild_pending_) return;
  if (!host_.ControlWindowPresent()) {
    // Kept for OnControlWindowCreated; once the window is gone it never
    // comes back, so a request then is simply dropped.
    rebuild_held_ = true;
    return;
  }
  rebuild_pending_ = true;
  host_.PostRebuild();
}

void AppState::OnControlWindowCreated() {
  if (!rebuild_held_) return;
  rebuild_held_ = false;
  RequestRebuild();
}

// An empty scene renders quietly, so failures that repeat across rebuilds add no log lines.
void AppState::RenderAfterRebuild() { Render(scene_.Commands.empty()); }

void AppState::Render(bool quiet) {
  std::int32_t status = host_.RenderSurfaces(scene_);
  if (status == 0) {
    failed_renders_ = 0;
    return;
  }
  if (!quiet) log_.Write(HResult("render", status));
  // Any success resets the counter, so only consecutive failures reach the limit.
  if (++failed_renders_ >= kMaxFailedRenders) {
    log_.Write("rendering keeps failing; giving up");
    host_.SetExitCode(kExitGraphics);
    host_.DestroyControlWindow();
    return;
  }
  // Failures that come before the rebuild runs fold into this one request.
  RequestRebuild();
}

bool AppState::HasCursor(const decoded::Scene& scene) {
  for (const auto& cmd : scene.Commands) {
    if (cmd.Opcode == OpRainbowCursor) return true;
  }
  return false;
}

}  // namespace tarvosel::overlay
