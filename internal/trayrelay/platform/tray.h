// The tray facility: a notification-area icon with a tooltip and a popup
// menu. The menu is a model the facility shows when the icon is clicked;
// each item reports its clicks through a callback that must not block.
//
// Windows: a hidden window with Shell_NotifyIconW. Linux stand-in: a console
// tray that prints every change as one line on standard output and reads
// clicks as lines on standard input, so a script can drive it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"

namespace tarvosel::trayrelay {

class trayMenuItem {
 public:
  virtual ~trayMenuItem() = default;
  virtual void Disable() = 0;
  virtual void SetTitle(std::string_view title) = 0;
  // The facility never changes a mark by itself.
  virtual bool Checked() const = 0;
  virtual void Check() = 0;
  virtual void Uncheck() = 0;
  // Called on the facility's thread for every click; must return at once,
  // with false when the program dropped the click (it was busy).
  virtual void OnClick(std::function<bool()> fn) = 0;
};

class trayFacility {
 public:
  virtual ~trayFacility() = default;
  // Serves the icon on the calling thread until Quit. Once the icon exists,
  // onReady runs once on a thread of the facility's own; when the icon
  // cannot be created the failure is logged and the loop goes on. onExit
  // runs at most once: from Quit, or when the window or the session ends.
  virtual void Run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  virtual void SetIcon(base::ByteSpan ico) = 0;
  // At most kTooltipMaxUnits UTF-16 units are shown; the caller cuts.
  virtual void SetTooltip(std::string_view text) = 0;
  // key names the item for the console tray's input ("quit", a switch's
  // registry name); the Windows tray ignores it.
  virtual std::shared_ptr<trayMenuItem> AddItem(std::string_view key, std::string_view title,
                                                std::string_view tooltip) = 0;
  virtual std::shared_ptr<trayMenuItem> AddCheckbox(std::string_view key, std::string_view title,
                                                    std::string_view tooltip, bool checked) = 0;
  virtual void AddSeparator() = 0;
  // Removes the icon, runs onExit on the calling thread (unless it ran
  // already) and makes Run return. Callable from any thread, also after the
  // tray has ended (then it does nothing).
  virtual void Quit() = 0;
};

// The notification area keeps 127 UTF-16 units of a tooltip and its NUL.
inline constexpr std::size_t kTooltipMaxUnits = 127;

// text cut to at most maxUnits UTF-16 units at a character boundary, so a
// surrogate pair is never split; invalid UTF-8 counts as U+FFFD (one unit)
// and is kept as it was.
std::string CutTooltip(std::string_view text, std::size_t maxUnits = kTooltipMaxUnits);

// This platform's tray.
std::unique_ptr<trayFacility> NewPlatformTray();

#ifndef _WIN32
// The console tray over the given descriptors (NewPlatformTray uses 0 and
// 1). Output lines: "ready", "icon <n> bytes", "tooltip <text>",
// "add <key> <title> <tooltip>" with " [x]" or " [ ]" for a check box,
// "separator", "title <key> <text>", "disabled <key>", "checked <key>",
// "unchecked <key>", "unknown <line>", "dropped <key> (busy)", "ignored an
// input line over 4096 bytes", "exit"; texts are quoted. Input lines are
// item keys; an unknown one is answered with "unknown", and a line over 4096
// bytes is ignored whole. A click the program is too busy to take is dropped
// with "dropped", except "quit": that one is kept and offered again every
// 10 ms until the program takes it or the tray has ended. The end of the
// input ends the tray as a closed window does: onExit runs, "exit" is
// printed and Run returns.
std::unique_ptr<trayFacility> NewConsoleTray(int inFd, int outFd);
#endif

}  // namespace tarvosel::trayrelay
