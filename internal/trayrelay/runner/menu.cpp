// The tray menu and its event loop: built once the icon exists; every menu
// action, the 2 s refresh and the relay's end are served one at a time on
// one thread.
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/trayrelay/runner/app.h"
#include "internal/trayrelay/services/clientkey.h"

namespace tarvosel::trayrelay {

trayApp::trayApp(Options o, relay::Config c, std::unique_ptr<RegistryBoolStore> s,
                 std::string log, runDeps d)
    : opts(std::move(o)), cfg(std::move(c)), store(std::move(s)), logPath(std::move(log)),
      deps(std::move(d)) {
  std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
  std::tie(ready, closeReady) = base::Context::WithCancel(base::Context::Background());
  std::tie(relayEnded_, markRelayEnded_) = base::Context::WithCancel(base::Context::Background());
  std::tie(loopDone_, stopLoop_) = base::Context::WithCancel(base::Context::Background());
  std::tie(watchdogDone_, stopWatchdog_) = base::Context::WithCancel(ready);
}

trayApp::~trayApp() {
  // Only a supervisor left running after "Quit" can hold the last
  // reference; it ran detached, see finish.
  if (supervisor_.joinable()) supervisor_.detach();
}

void trayApp::setTooltip(const std::string& text) { tray->SetTooltip(CutTooltip(text)); }

void trayApp::onReady() {
  if (!gate.MarkReady()) return;  // replaced by a relaunched copy
  closeReady();
  tray->SetIcon(opts.IconICO);
  setTooltip(opts.StartingTooltip);

  std::string statusLine = opts.StatusLine(cfg);
  status = tray->AddItem("status", statusLine, "");
  status->Disable();
  tray->AddSeparator();
  auto offer = [this](menuAction a) { return [this, a] { return inbox_.OfferAction(a); }; };
  auto viewLog = tray->AddItem("view-log", "View log", "open the log file");
  viewLog->OnClick(offer(menuAction::viewLog));
  auto copyKey = tray->AddItem("copy-public-key", "Copy public key", "copy the client public key");
  copyKey->OnClick(offer(menuAction::copyPublicKey));
  items_ = {status, viewLog, copyKey};

  inbox_.SetToggleCount(opts.FeatureToggles.size());
  if (deps.loopWaiting) inbox_.SetWaitHook(deps.loopWaiting);
  for (std::size_t i = 0; i < opts.FeatureToggles.size(); ++i) {
    auto& t = opts.FeatureToggles[i];
    auto item = tray->AddCheckbox(t.RegistryName, t.Label, t.Tooltip, t.CurrentValue());
    // The forwarding task of a toggle: its click waits in the inbox until the
    // loop takes it.
    item->OnClick([this, i] { return inbox_.OfferToggle(i); });
    toggleItems_.push_back({&t, item});
  }

  autostartItem_ = tray->AddCheckbox("start-at-logon", "Start at logon",
                                     "run automatically (elevated) when you log in",
                                     deps.autostartEnabled(opts.AutostartTaskName));
  autostartItem_->OnClick(offer(menuAction::autostart));
  auto quitItem = tray->AddItem("quit", "Quit", "stop relaying and exit");
  quitItem->OnClick(offer(menuAction::quit));
  items_.push_back(autostartItem_);
  items_.push_back(quitItem);

  // The statistics line runs until the tray has ended; it is started here
  // rather than by the supervisor so that finish can always join it.
  stats_ = std::thread([this] { stats.LogLoop(loopDone_, statsLogInterval, *deps.clock); });
  auto self = shared_from_this();
  supervisor_ = std::thread([self] { self->relaySupervisor(); });
  loop_ = std::thread([this, statusLine] { trayEventLoop(statusLine); });
}

void trayApp::onExit() {
  base::LogLine("tray exiting");
  trayGone();
}

// The tray can end without "Quit" (its window closed or the session over);
// the event loop then stops the relay the way "Quit" does, and the watchdog
// no longer waits for an icon that will never come.
void trayApp::trayGone() {
  inbox_.TrayGone();
  stopWatchdog_();
}

void trayApp::relaySupervisor() {
  base::Status result = deps.runRelay(ctx, cfg, stats);
  inbox_.RelayDone(std::move(result));
  markRelayEnded_();
}

void trayApp::tickerLoop(const base::Context& done) {
  auto next = deps.clock->Steady() + statusRefreshInterval;
  while (deps.clock->SleepUntil(done, next)) {
    inbox_.Tick();
    next += statusRefreshInterval;
  }
}

void trayApp::trayEventLoop(std::string statusLine) {
  auto [tickerCtx, stopTicker] = base::Context::WithCancel(base::Context::Background());
  std::thread ticker([this, c = tickerCtx] { tickerLoop(c); });
  bool relayRunning = true;
  for (;;) {
    trayEvent ev = inbox_.Next();
    switch (ev.what) {
      case trayEvent::kind::tick:
        if (relayRunning) {
          auto snap = stats.Snapshot();
          setTooltip(opts.Tooltip(cfg, snap));
          status->SetTitle(opts.StatusTitle(statusLine, snap));
        }
        break;
      case trayEvent::kind::relayDone:
        relayRunning = false;
        if (!ctx.Done()) {
          // A relay that returns on its own has stopped relaying, error or
          // not; a stale active count would hide that.
          base::Error err = ev.relayResult ? base::Error::New("relay ended unexpectedly")
                                           : ev.relayResult.error();
          base::Logf("relay stopped: %v", err);
          status->SetTitle(opts.ErrorTitle);
          setTooltip(opts.ErrorTooltip);
        }
        break;
      case trayEvent::kind::toggle: {
        auto& ti = toggleItems_[ev.toggle];
        applyFeatureToggleClick(*store, *ti.toggle, *ti.item);
        break;
      }
      case trayEvent::kind::action:
        if (ev.action != menuAction::quit) {
          serveAction(ev.action);
          break;
        }
        [[fallthrough]];
      case trayEvent::kind::trayGone:
        quit(relayRunning);
        stopTicker();
        ticker.join();
        return;
    }
  }
}

void trayApp::serveAction(menuAction a) {
  switch (a) {
    case menuAction::autostart: {
      bool wanted = !autostartItem_->Checked();
      if (auto st = deps.setAutostart(opts.AutostartTaskName, wanted); !st) {
        base::Logf("autostart: %v", st.error());
      } else if (wanted) {
        autostartItem_->Check();
      } else {
        autostartItem_->Uncheck();
      }
      break;
    }
    case menuAction::copyPublicKey: {
      auto pub = PublicKey(cfg.PrivateKey);
      if (!pub) {
        base::Logf("copy public key: derive: %v", pub.error());
      } else if (auto st = deps.copyText(*pub); !st) {
        base::Logf("copy public key: clipboard: %v", st.error());
      }
      break;
    }
    case menuAction::viewLog:
      base::Logf("view log: opening %s", logPath);
      if (auto st = deps.openLogFile(logPath); !st) base::Logf("open log: %v", st.error());
      break;
    case menuAction::quit:
      break;
  }
}

void trayApp::quit(bool relayRunning) {
  cancel();
  // The relay's report is not acted on; only its end is waited for.
  if (relayRunning) deps.clock->SleepFor(relayEnded_, quitRelayWait);
  // Also when the tray has ended already: after the session's end its window
  // is still there, and Quit is a no-op for a tray that is gone.
  tray->Quit();
}

void trayApp::finish() {
  // A tray loop that failed returns without calling onExit; the event loop
  // must end all the same.
  trayGone();
  if (loop_.joinable()) loop_.join();
  stopLoop_();
  if (stats_.joinable()) stats_.join();
  if (supervisor_.joinable()) {
    if (relayEnded_.Done()) {
      supervisor_.join();
    } else {
      // The relay did not stop within the quit wait. Its thread owns a
      // reference to this app, so nothing it uses goes away under it; the
      // process ends shortly.
      supervisor_.detach();
    }
  }
}

void applyFeatureToggleClick(RegistryBoolStore& store, BoolFeatureToggle& toggle,
                             trayMenuItem& item) {
  bool wanted = !item.Checked();
  if (auto st = SetRegistryBoolDWORD(store, toggle.RegistryName, wanted); !st) {
    base::Logf("feature toggle %q: %v", toggle.Label, st.error());
    return;
  }
  if (wanted) {
    item.Check();
  } else {
    item.Uncheck();
  }
  toggle.OnChange(wanted);
}

}  // namespace tarvosel::trayrelay
