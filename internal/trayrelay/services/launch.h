// The two services behind "View log" and "Start at logon": open the log
// file for the user, and create, delete or query the scheduled task that
// starts the program at logon with highest privileges.
//
// The program runs elevated, so it starts the Windows tools by their full
// paths in the Windows folders (never through the search path, which a
// user-writable folder could shadow), with fixed argument vectors quoted by
// the standard Windows rules, and never through a command shell.
//
// The Linux stand-in prints the log's path and answers that autostart is not
// supported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarvosel::trayrelay {

// Opens the log for viewing: Notepad, else the program associated with the
// file, else a folder window with the file selected. The error is the last
// way's.
base::Status openLogFile(const std::string& path);

// True when the logon task exists; any failure reads as false.
bool autostartEnabled(const std::string& taskName);

// Creates (enable) or deletes the logon task. A failed run of the tool is
// "schtasks: %v: %s" with the run's error and the tool's own output.
base::Status setAutostart(const std::string& taskName, bool enable);

// The task-scheduler tool's arguments.
std::vector<std::string> schtasksQueryArgs(const std::string& taskName);
std::vector<std::string> schtasksCreateArgs(const std::string& taskName, const std::string& exePath);
std::vector<std::string> schtasksDeleteArgs(const std::string& taskName);

// One argument as the Windows command-line parser reads it back
// (CommandLineToArgvW): quoted when it is empty or holds a blank, tab, line
// break or quote, with backslashes doubled only before a quote.
std::string QuoteWindowsArg(std::string_view arg);
// The program followed by its arguments, each quoted as above.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace tarvosel::trayrelay
