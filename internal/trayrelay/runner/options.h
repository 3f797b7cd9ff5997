// What the tray runner is told: the program's names and texts, its feature
// switches and the callbacks that turn relay state into the tray's texts.
//
// The entry point fills one Options with the program's fixed settings,
// e.g.
//
//   trayrelay::Options o;
//   o.DisplayName = "ostrevan";
//   o.MutexName = "Global\\tarvosel-tray";
//   o.FeatureToggles.push_back({.RegistryName = "hud-overlay-enabled", ...});
//   o.ConfigureRelay = [&](relay::Config& cfg) { cfg.Observer = ...; return base::Status{}; };
//   o.StatusLine = [](const relay::Config& cfg) { ... };
//   trayrelay::Run(std::move(o));  // returns after "Quit"
//
// and calls Run on the main thread. Run works on its own copy. After a
// start-up failure it shows the error box and ends the process with code 1;
// the watchdog's relaunch ends it with 0. Otherwise Run returns once the
// tray has quit, and the entry point stops what it started.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/relay/config.h"
#include "internal/tunnel/stats.h"

namespace tarvosel::trayrelay {

// One registry-backed switch with its check-box menu item.
struct BoolFeatureToggle {
  std::string RegistryName;  // REG_DWORD value that stores it
  std::string Label;         // menu title; named in click-failure log lines
  std::string Tooltip;
  bool Default = false;  // when nothing is stored
  std::function<bool()> CurrentValue;  // read when the menu is built
  std::function<void(bool)> OnChange;  // applies a new state

  base::Status Validate() const;
};

struct Options {
  std::string DisplayName;        // title of every start-up error box
  std::string MutexName;          // single-instance mutex, machine-wide namespace
  std::string TrayRetryEnv;       // environment variable of the relaunch counter
  std::string AutostartTaskName;  // logon scheduled task
  std::string ProbeClassName;     // window class of the notification-area probe
  std::vector<BoolFeatureToggle> FeatureToggles;  // in menu order; may be empty
  base::Bytes IconICO;
  std::string LogFilename;  // inside "logs" beside the executable
  std::string DiscoveryURL;
  std::string DiscoverySigningPublicKey;
  // Last change to the relay configuration before the relay starts; may be
  // absent.
  std::function<base::Status(relay::Config&)> ConfigureRelay;
  std::string StartingTooltip;
  std::string ErrorTitle;
  std::string ErrorTooltip;
  // First title of the disabled status item, computed once.
  std::function<std::string(const relay::Config&)> StatusLine;
  // Status title and tooltip, recomputed every 2 s while the relay runs.
  std::function<std::string(const std::string& statusLine, const tunnel::StatsSnapshot&)> StatusTitle;
  std::function<std::string(const relay::Config&, const tunnel::StatsSnapshot&)> Tooltip;

  base::Status Validate() const;
};

// Runs the tray program: start-up checks, the tray loop until "Quit".
void Run(Options opts);

}  // namespace tarvosel::trayrelay
