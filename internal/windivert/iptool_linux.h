// The Linux stand-in's runner of the ip tool, shared with the tests and
// benchmarks that set up their own network namespaces. Linux only.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tarvosel::windivert {

// Runs "ip args..." in the calling thread's network namespace with a fixed
// argument vector (no shell, so no text of ours is ever interpreted); on
// failure the error holds the command and the tool's output.
base::Status RunIp(const std::vector<std::string>& args);

}  // namespace tarvosel::windivert
