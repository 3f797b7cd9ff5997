#include "internal/trayrelay/runner/events.h"

namespace tarvosel::trayrelay {

// Every offer notifies while it holds the lock: the waiter that takes the
// event may end the app and destroy this inbox as soon as it has it, and a
// notify made after unlocking could still be touching the condition
// variable then.

void eventInbox::SetToggleCount(std::size_t n) {
  std::lock_guard lk(mu_);
  toggles_.assign(n, false);
}

void eventInbox::SetWaitHook(std::function<void(bool)> hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

bool eventInbox::OfferAction(menuAction a) {
  std::lock_guard lk(mu_);
  if (!waiting_ || action_) return false;
  action_ = a;
  cv_.notify_all();
  return true;
}

bool eventInbox::OfferToggle(std::size_t i) {
  std::lock_guard lk(mu_);
  if (i >= toggles_.size() || toggles_[i]) return false;
  toggles_[i] = true;
  cv_.notify_all();
  return true;
}

void eventInbox::Tick() {
  std::lock_guard lk(mu_);
  tick_ = true;
  cv_.notify_all();
}

void eventInbox::RelayDone(base::Status result) {
  std::lock_guard lk(mu_);
  relay_ = std::move(result);
  cv_.notify_all();
}

void eventInbox::TrayGone() {
  std::lock_guard lk(mu_);
  gone_ = true;
  cv_.notify_all();
}

bool eventInbox::Waiting() {
  std::lock_guard lk(mu_);
  return waiting_;
}

trayEvent eventInbox::Next() {
  std::unique_lock lk(mu_);
  waiting_ = true;
  if (hook_) hook_(true);
  auto toggle = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < toggles_.size(); ++i) {
      if (toggles_[i]) return i;
    }
    return std::nullopt;
  };
  cv_.wait(lk, [&] { return gone_ || action_ || relay_ || tick_ || toggle(); });
  waiting_ = false;
  if (hook_) hook_(false);
  trayEvent ev;
  if (gone_) {
    // Nothing else is served once the tray has ended.
    ev.what = trayEvent::kind::trayGone;
  } else if (relay_) {
    ev.what = trayEvent::kind::relayDone;
    ev.relayResult = std::move(*relay_);
    relay_.reset();
  } else if (action_) {
    ev.what = trayEvent::kind::action;
    ev.action = *action_;
    action_.reset();
  } else if (auto i = toggle()) {
    ev.what = trayEvent::kind::toggle;
    ev.toggle = *i;
    toggles_[*i] = false;
  } else {
    ev.what = trayEvent::kind::tick;
    tick_ = false;
  }
  return ev;
}

}  // namespace tarvosel::trayrelay
