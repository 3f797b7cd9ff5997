/*
 * Formats the tray's relay texts with base::Sprintf. statusTitle builds on the line that
 * statusLine returned, and the tooltip adds the watched name only when it is known.
 */
#include "cmd/tarvosel/tray_texts.h"

#include "internal/base/format.h"

namespace tarvosel::app {

std::string statusLine(const relay::Config& cfg) { return base::Sprintf("windivert via %s", cfg.RelayAddr); }

std::string statusTitle(const std::string& line, const tunnel::StatsSnapshot& snap) {
  return base::Sprintf("%s \u2014 %d active", line, snap.Active);
}

std::string tooltipText(const std::optional<localplayer::Info>& local, const tunnel::StatsSnapshot& snap) {
  std::string prefix;
  // A known id with an empty name gets no prefix, the same as no character at all.
  if (local && !local->Name.empty()) prefix = "watching " + local->Name + ", ";
  // Byte counts go through tunnel::FmtBytes, so 1536 becomes "1.5 KiB".
  return base::Sprintf("ostrevan: %s%d active, up %s, down %s", prefix, snap.Active, tunnel::FmtBytes(snap.Up),
                       tunnel::FmtBytes(snap.Down));
}

}  // namespace tarvosel::app
