// The tray program's body, called by the platform's entry (main on Linux,
// wWinMain on Windows) with the command line as UTF-8, program name first.
#pragma once

#include <string>
#include <vector>

namespace tarvosel::app {

int tarvoselMain(const std::vector<std::string>& args);

}  // namespace tarvosel::app
