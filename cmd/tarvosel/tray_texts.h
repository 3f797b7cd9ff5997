// The tray's texts that follow the relay: the status line, the status item's
// title and the tooltip.
#pragma once

#include <optional>
#include <string>

#include "internal/localplayer/tracker.h"
#include "internal/relay/config.h"
#include "internal/tunnel/stats.h"

namespace tarvosel::app {

// "windivert via <relay address>"
std::string statusLine(const relay::Config& cfg);
// "<status line> — <active> active"
std::string statusTitle(const std::string& line, const tunnel::StatsSnapshot& snap);
// "ostrevan: [watching NAME, ]<active> active, up <bytes>, down <bytes>";
// the prefix only for a local character whose name is known.
std::string tooltipText(const std::optional<localplayer::Info>& local, const tunnel::StatsSnapshot& snap);

}  // namespace tarvosel::app
