// The one place the tray's event loop waits: menu clicks, the refresh tick,
// the relay's end and the tray's own end. A plain item's click is taken only while the loop is
// waiting (and dropped while an action runs); a toggle's click is held until
// the loop takes it, and further clicks on that toggle are dropped meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/error.h"

namespace tarvosel::trayrelay {

enum class menuAction { viewLog, copyPublicKey, autostart, quit };

struct trayEvent {
  enum class kind { tick, relayDone, action, toggle, trayGone } what = kind::tick;
  menuAction action = menuAction::quit;
  std::size_t toggle = 0;
  base::Status relayResult;
};

class eventInbox {
 public:
  void SetToggleCount(std::size_t n);
  // Told when Next starts and stops waiting.
  void SetWaitHook(std::function<void(bool)> hook);
  // False when dropped.
  bool OfferAction(menuAction a);
  bool OfferToggle(std::size_t i);
  // A tick not yet served absorbs the next one.
  void Tick();
  // Never blocks; the relay reports once.
  void RelayDone(base::Status result);
  // The tray has ended (its window destroyed, the session over, or Quit).
  // Never dropped and never cleared: every later Next returns it at once.
  void TrayGone();
  // The next event, waiting for one.
  trayEvent Next();
  // True while the loop waits in Next (tests wait for it).
  bool Waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  std::function<void(bool)> hook_;
  std::optional<menuAction> action_;
  std::vector<bool> toggles_;
  bool tick_ = false;
  std::optional<base::Status> relay_;
  bool gone_ = false;
};

}  // namespace tarvosel::trayrelay
