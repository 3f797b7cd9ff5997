// The overlay feature state: the target's health as the target-health
// tracker last published it and the two overlay switches of the tray menu,
// joined into the one scene the overlay controller shows. Every change
// rebuilds the whole scene, submits it, and keeps the renderer running
// exactly while at least one switch is on.
//
// Lock order: the target-health tracker's (held while it publishes), then
// this state's, then the controller's.
#pragma once

#include <memory>
#include <mutex>

#include "internal/overlay/scene.h"
#include "internal/targethealth/tracker.h"

namespace tarvosel::app {

// The two controller operations the feature state uses. Neither may wait
// for the renderer: they are called with the tracker's and this state's
// locks held.
class sceneTarget {
 public:
  virtual ~sceneTarget() = default;
  virtual void Submit(overlay::Scene scene) = 0;
  virtual void SetEnabled(bool enabled) = 0;
};

class overlayFeatures {
 public:
  // Submits the empty scene and switches the renderer off before anything
  // else can reach the state.
  explicit overlayFeatures(std::shared_ptr<sceneTarget> target);
  overlayFeatures(const overlayFeatures&) = delete;
  overlayFeatures& operator=(const overlayFeatures&) = delete;

  void setHealth(const targethealth::Snapshot& snapshot);
  bool targetHPEnabled() const;
  void setTargetHPEnabled(bool enabled);
  bool rainbowCursorEnabled() const;
  void setRainbowCursorEnabled(bool enabled);

 private:
  // No comparison with the previous state: a setter with the value already
  // in force submits the same scene again.
  void refreshLocked();

  mutable std::mutex mu_;
  const std::shared_ptr<sceneTarget> controller_;
  targethealth::Snapshot health_;
  bool targetHP_ = false;
  bool rainbowCursor_ = false;
};

}  // namespace tarvosel::app
