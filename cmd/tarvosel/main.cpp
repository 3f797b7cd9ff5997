// The tray program's wiring: the overlay controller and its feature state,
// the game-traffic analysis, the tray runner's options, and the shutdown.
#include "cmd/tarvosel/main.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "cmd/tarvosel/alert_output.h"
#include "cmd/tarvosel/features.h"
#include "cmd/tarvosel/icon.h"
#include "cmd/tarvosel/observer_handlers.h"
#include "cmd/tarvosel/settings.h"
#include "cmd/tarvosel/tray_texts.h"
#include "internal/audio/held_log.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/buffmon/monitor.h"
#include "internal/buffmon/player.h"
#include "internal/healthprobe/probe.h"
#include "internal/localplayer/tracker.h"
#include "internal/mabimsg/tap.h"
#include "internal/overlay/controller.h"
#include "internal/targethealth/tracker.h"
#include "internal/trayrelay/runner/options.h"

namespace tarvosel::app {

namespace {

using namespace std::chrono_literals;

// How long the end of the program waits for the overlay controller.
constexpr auto hudShutdownWait = 3s;

// The feature state's view of the one controller of the process.
class controllerTarget final : public sceneTarget {
 public:
  explicit controllerTarget(std::shared_ptr<overlay::Controller> c) : c_(std::move(c)) {}
  void Submit(overlay::Scene scene) override { c_->Submit(scene); }
  void SetEnabled(bool enabled) override { c_->SetEnabled(enabled); }

 private:
  std::shared_ptr<overlay::Controller> c_;
};

}  // namespace

int tarvoselMain(const std::vector<std::string>& args) {
  // The log file opens inside the tray runner; until then lines go to the
  // standard error stream, which nobody keeps. What start-up has to say
  // before that waits here until the runner has opened the file.
  auto heldLog = std::make_shared<audio::HeldLog>();
  auto rendererPath = overlay::RendererPath();
  if (!rendererPath) heldLog->Line(base::Sprintf("HUD overlay: %v", rendererPath.error()));
  // Shared with its task, which may outlive a shutdown that gives up on it.
  std::shared_ptr<overlay::Controller> hud = overlay::NewController(rendererPath ? *rendererPath : std::string());
  auto hudTarget = std::make_shared<controllerTarget>(hud);
  auto overlayFeatures = std::make_shared<app::overlayFeatures>(hudTarget);

  auto [hudContext, stopHUD] = base::Context::WithCancel(base::Context::Background());
  std::promise<void> hudStopped;
  std::future<void> hudDone = hudStopped.get_future();
  std::thread hudTask([hud, ctx = hudContext, stopped = std::move(hudStopped)]() mutable {
    hud->Run(ctx);
    stopped.set_value();
  });

  auto players = localplayer::New();
  // The publisher keeps what it reaches alive (the feature state holds the
  // controller): a relay that outlives the quit wait may still be feeding
  // the tracker while main returns.
  auto targets = targethealth::New(
      players, [overlayFeatures](const targethealth::Snapshot& s) { overlayFeatures->setHealth(s); });
  std::shared_ptr<healthprobe::Probe> healthProbe;
  if (healthProbeRequested(args)) healthProbe = healthprobe::New(players);

  // The clip player logs while it loads, before the log file exists.
  alertOutput alertOut = platformAlertOutput();
  audio::PlayerOptions playerOpts;
  playerOpts.openOutput = alertOut.open;
  playerOpts.log = [heldLog](std::string_view line) { heldLog->Line(line); };
  std::shared_ptr<buffmon::Player> player;
  if (auto p = buffmon::NewPlayerFrom(buffmon::SoundsFS(), std::move(playerOpts)); p) {
    player = *p;
  } else {
    heldLog->Line(base::Sprintf("buffmon: audio unavailable: %v", p.error()));
  }
  auto monitor = buffmon::New(player, players);

  trayrelay::Options o;
  o.DisplayName = "ostrevan";
  o.MutexName = "Global\\tarvosel-tray";
  o.TrayRetryEnv = "TARVOSEL_TRAY_RETRY";
  o.AutostartTaskName = "tarvosel tray";
  o.ProbeClassName = "tarvoselProbe";
  o.FeatureToggles = {
      {.RegistryName = "hud-overlay-enabled",
       .Label = "Target HP overlay",
       .Tooltip = "show the attacked target's packet-derived HP",
       .Default = false,
       .CurrentValue = [overlayFeatures] { return overlayFeatures->targetHPEnabled(); },
       .OnChange = [overlayFeatures](bool on) { overlayFeatures->setTargetHPEnabled(on); }},
      {.RegistryName = "rainbow-cursor-enabled",
       .Label = "Rainbow cursor",
       .Tooltip = "draw an animated rainbow cursor inside Mabinogi",
       .Default = false,
       .CurrentValue = [overlayFeatures] { return overlayFeatures->rainbowCursorEnabled(); },
       .OnChange = [overlayFeatures](bool on) { overlayFeatures->setRainbowCursorEnabled(on); }},
      {.RegistryName = "buff-monitor-alerts-enabled",
       .Label = "Buff monitor alerts",
       .Tooltip = "play audio alerts before tracked buffs expire",
       .Default = true,
       .CurrentValue = [monitor] { return monitor->AlertsEnabled(); },
       .OnChange = [monitor](bool on) { monitor->SetAlertsEnabled(on); }},
  };
  const auto icon = iconICO();
  o.IconICO.assign(icon.begin(), icon.end());
  o.LogFilename = "ostrevan.log";
  o.DiscoveryURL = envOrDefault("TARVOSEL_DISCOVERY_URL", discoveryURL);
  o.DiscoverySigningPublicKey = envOrDefault("TARVOSEL_DISCOVERY_PUBLIC_KEY", discoverySigningPublicKey);
  o.ConfigureRelay = [players, targets, healthProbe, monitor, heldLog](relay::Config& cfg) {
    // The runner calls this once, with its log file open: the held
    // start-up lines can go there now.
    heldLog->Release();
    if (healthProbe) base::Logf("healthprobe: enabled session=%s", healthProbe->Session());
    cfg.Observer = mabimsg::NewTap(observerHandlers(players, targets, healthProbe, monitor));
    return base::Status{};
  };
  o.StartingTooltip = "ostrevan: starting";
  o.ErrorTitle = "ERROR \u2014 see log";
  o.ErrorTooltip = "ostrevan: error, see log";
  o.StatusLine = [](const relay::Config& cfg) { return statusLine(cfg); };
  o.StatusTitle = [](const std::string& line, const tunnel::StatsSnapshot& s) { return statusTitle(line, s); };
  o.Tooltip = [players](const relay::Config&, const tunnel::StatsSnapshot& s) {
    return tooltipText(players->Current(), s);
  };

  trayrelay::Run(std::move(o));

  stopHUD();
  if (hudDone.wait_for(hudShutdownWait) == std::future_status::ready) {
    hudTask.join();
  } else {
    base::Logf("HUD overlay: shutdown did not complete before tray exit");
    // The controller's task keeps the controller alive by itself; the
    // process ends without waiting for it, and without running the
    // destructors it might still race with.
    hudTask.detach();
    if (alertOut.finish) alertOut.finish();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (alertOut.finish) alertOut.finish();
  return 0;
}

}  // namespace tarvosel::app
