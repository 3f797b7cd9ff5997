/*
 * Checks the exact tray strings against fixed stats: the tooltip for three local-character states,
 * and the status line with its title.
 */
#include "cmd/tarvosel/tray_texts.h"

#include <gtest/gtest.h>

namespace tarvosel::app {
namespace {

TEST(TrayTexts, TooltipNamesTheLocalCharacterOnlyWhenKnown) {
  tunnel::StatsSnapshot snap;
  snap.Active = 2;
  snap.Up = 1536;
  // 1536 bytes and 3 MiB come out as "1.5 KiB" and "3.0 MiB", each with one decimal.
  snap.Down = 3 * 1024 * 1024;
  struct Case {
    const char* name;
    std::optional<localplayer::Info> local;
    std::string want;
  };
  const Case cases[] = {
      {"no local character", std::nullopt, "ostrevan: 2 active, up 1.5 KiB, down 3.0 MiB"},
      {"name not yet known", localplayer::Info{0x10000000ABCDEF, ""}, "ostrevan: 2 active, up 1.5 KiB, down 3.0 MiB"},
      {"named", localplayer::Info{0x10000000ABCDEF, "Ann"}, "ostrevan: watching Ann, 2 active, up 1.5 KiB, down 3.0 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(tooltipText(c.local, snap), c.want) << c.name;
}

TEST(TrayTexts, StatusLineAndTitle) {
  relay::Config cfg;
  cfg.RelayAddr = "10.200.9.2:7000";
  const std::string line = statusLine(cfg);
  EXPECT_EQ(line, "windivert via 10.200.9.2:7000");
  tunnel::StatsSnapshot snap;
  snap.Active = 3;
  // The title keeps the line unchanged and appends an em dash and the active count.
  EXPECT_EQ(statusTitle(line, snap), "windivert via 10.200.9.2:7000 \u2014 3 active");
}

}  // namespace
}  // namespace tarvosel::app
