#include "internal/trayrelay/runner/options.h"

#include "internal/base/format.h"

namespace tarvosel::trayrelay {

namespace {
base::Status required(std::string_view what) {
  return base::Fail(base::Errorf("%s is required", what));
}
}  // namespace

base::Status BoolFeatureToggle::Validate() const {
  if (RegistryName.empty()) return required("registry name");
  if (Label.empty()) return required("label");
  if (!CurrentValue) return required("current value function");
  if (!OnChange) return required("change callback");
  return {};
}

base::Status Options::Validate() const {
  if (DisplayName.empty()) return required("display name");
  if (MutexName.empty()) return required("mutex name");
  if (TrayRetryEnv.empty()) return required("tray retry env var");
  if (AutostartTaskName.empty()) return required("autostart task name");
  if (ProbeClassName.empty()) return required("probe class name");
  if (IconICO.empty()) return required("tray icon");
  if (LogFilename.empty()) return required("log filename");
  if (DiscoveryURL.empty()) return required("discovery URL");
  if (DiscoverySigningPublicKey.empty()) return required("discovery signing public key");
  if (!StatusLine) return required("status line function");
  if (!StatusTitle) return required("status title function");
  if (!Tooltip) return required("tooltip function");
  if (StartingTooltip.empty()) return required("starting tooltip");
  if (ErrorTitle.empty()) return required("error title");
  if (ErrorTooltip.empty()) return required("error tooltip");
  for (std::size_t i = 0; i < FeatureToggles.size(); ++i) {
    if (auto st = FeatureToggles[i].Validate(); !st) {
      return base::Fail(base::Errorf("feature toggle %d: %w", i, st.error()));
    }
  }
  return {};
}

}  // namespace tarvosel::trayrelay
