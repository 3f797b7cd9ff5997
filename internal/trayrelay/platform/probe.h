// One try of the notification-area probe: a hidden window of its own class
// that adds a test icon and at once removes it. The loop around it (how many
// tries, how far apart) is the runner's.
#pragma once

#include <memory>
#include <string>

namespace tarvosel::trayrelay {

class notifyProbe {
 public:
  virtual ~notifyProbe() = default;
  // Registers the class and creates the window; false leaves nothing behind.
  virtual bool Setup() = 0;
  // Adds the test icon and, when it was accepted, removes it again.
  virtual bool TryAdd() = 0;
  // Destroys the window and unregisters the class.
  virtual void Teardown() = 0;
};

// Windows: the window class className and Shell_NotifyIconW. Linux: the
// console tray needs no notification area, so every try succeeds.
std::unique_ptr<notifyProbe> NewPlatformProbe(const std::string& className);

}  // namespace tarvosel::trayrelay
