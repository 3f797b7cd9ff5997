#include "internal/trayrelay/platform/probe.h"

namespace tarvosel::trayrelay {

namespace {
// The console tray is always there to show.
class consoleProbe final : public notifyProbe {
 public:
  bool Setup() override { return true; }
  bool TryAdd() override { return true; }
  void Teardown() override {}
};
}  // namespace

std::unique_ptr<notifyProbe> NewPlatformProbe(const std::string&) {
  return std::make_unique<consoleProbe>();
}

}  // namespace tarvosel::trayrelay
