/*
 * Builds the Linux alert output: with TARVOSEL_WAV_CAPTURE unset or empty the result stays
 * default, otherwise clips open on a WavCapture that finish writes to that path.
 */
#include "cmd/tarvosel/alert_output.h"

#include "cmd/tarvosel/settings.h"
#include "internal/base/log.h"

namespace tarvosel::app {

alertOutput platformAlertOutput() {
  const std::string path = envOrDefault("TARVOSEL_WAV_CAPTURE", "");
  if (path.empty()) return {};
  auto capture = audio::WavCapture::Make(1, &base::SystemClock());
  alertOutput out;
  out.open = capture->Opener();
  // The lambda copies the capture and path, so finish still works after this function returns; a
  // failed write is only logged.
  out.finish = [capture, path] {
    if (auto st = capture->WriteFile(path); !st) {
      base::Logf("audio: %v", st.error());
    } else {
      base::Logf("audio: captured %q", path);
    }
  };
  return out;
}

}  // namespace tarvosel::app
