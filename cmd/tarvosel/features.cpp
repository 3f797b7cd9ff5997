/*
 * Each setter stores its value under mu_ and then calls refreshLocked. refreshLocked rebuilds the
 * whole scene from the stored snapshot and both switches, then hands it to the controller. The
 * constructor runs the same refresh once, so the controller starts with the empty scene and the
 * renderer off.
 */
#include "cmd/tarvosel/features.h"

#include <utility>

#include "internal/overlay/target_health_scene.h"

namespace tarvosel::app {

overlayFeatures::overlayFeatures(std::shared_ptr<sceneTarget> target) : controller_(std::move(target)) {
  // Nobody else holds a reference yet.
  refreshLocked();
}

void overlayFeatures::setHealth(const targethealth::Snapshot& snapshot) {
  std::lock_guard lk(mu_);
  health_ = snapshot;
  refreshLocked();
}

bool overlayFeatures::targetHPEnabled() const {
  std::lock_guard lk(mu_);
  return targetHP_;
}

void overlayFeatures::setTargetHPEnabled(bool enabled) {
  std::lock_guard lk(mu_);
  targetHP_ = enabled;
  refreshLocked();
}

bool overlayFeatures::rainbowCursorEnabled() const {
  std::lock_guard lk(mu_);
  return rainbowCursor_;
}

void overlayFeatures::setRainbowCursorEnabled(bool enabled) {
  std::lock_guard lk(mu_);
  rainbowCursor_ = enabled;
  refreshLocked();
}

void overlayFeatures::refreshLocked() {
  // The HP bar needs both the switch and a visible target; a visible snapshot with the switch off
  // gives no HP commands.
  const bool visible = targetHP_ && health_.Visible;
  overlay::Scene scene = overlay::TargetHealthScene(visible, health_.CurrentHP, health_.MaximumHP);
  // The cursor is added after the HP commands, so it ends the list and is drawn over the bar.
  scene = overlay::WithRainbowCursor(std::move(scene), rainbowCursor_);
  // Submit first: a renderer that this change starts is handed the new scene.
  controller_->Submit(std::move(scene));
  // The renderer follows the switches alone: it stays on with the HP switch even while no target
  // is visible.
  controller_->SetEnabled(targetHP_ || rainbowCursor_);
}

}  // namespace tarvosel::app
