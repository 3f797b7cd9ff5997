/*
 * Tests the buff event parsing: parameter texts, decimal parsing, the game-clock conversion under
 * several time zones, the seven-element message layout, batch filtering in Extract and the
 * fallbacks of durationFor. Messages are built with the gametraffic encoder and decoded back into
 * nodes, so parsing runs on the same node form the monitor receives.
 */
#include "internal/buffmon/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tools/gametraffic/messages.h"

namespace tarvosel::buffmon {
namespace {

namespace gt = gametraffic;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::Pair;

// Encodes one message and decodes it into packet nodes as if it arrived in direction dir, by
// default from the server.
std::vector<mabimsg::PacketNode> decode(const gt::Message& m, mabimsg::Direction dir = mabimsg::PeerToClient) {
  auto bytes = m.Encode();
  std::uint64_t next = 0;
  return mabimsg::DiscoverPacketNodes(bytes, dir, {0, bytes.size()}, 0, next);
}

// The cases cover ":" giving an empty key and value, whitespace kept inside keys and values, the
// typed KEY:TYPE:VALUE form, and a repeated key where the last value wins.
TEST(BuffmonParamBlob, SplitsItemsAndMergesLaterWins) {
  struct Case {
    std::string text;
    ParamTable want;
  } cases[] = {
      {"", {}},
      {"A:B:C:D", {{"A", "C:D"}}},
      {"nocolon", {}},
      {";;X:1;", {{"X", "1"}}},
      {":", {{"", ""}}},
      {" K : v ;k:V", {{" K ", " v "}, {"k", "V"}}},
      {"SBT:8:123;SDUR:5000", {{"SBT", "123"}, {"SDUR", "5000"}}},
      {"A:1;A:2", {{"A", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseParamBlob(c.text), c.want) << c.text;

  // Merging an empty text leaves the table unchanged; merging a new SDUR replaces the old value
  // while SBT stays.
  ParamTable p = parseParamBlob("SBT:long:700;SDUR:5000");
  mergeParamBlob(p, "");
  mergeParamBlob(p, "SDUR:7000");
  EXPECT_THAT(p, ElementsAre(Pair("SBT", "700"), Pair("SDUR", "7000")));
}

// The cases cover both int64 limits, one past the maximum, and the non-decimal forms that must
// fail.
TEST(BuffmonParseInt64, DecimalOnly) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"5000", 5000},
      {"  5000 \t", 5000},
      {"+7", 7},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"5e3", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1 2", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.in), c.want) << c.in;
}

#ifndef _WIN32
// Runs body with the process's local zone set to tz, then restores it.
template <typename F>
void withZone(const char* tz, F body) {
  // The old TZ is copied before setenv, because the pointer from getenv may not survive the
  // change.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  tzset();
  body();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // tzset is called again so later tests see the restored zone instead of tz.
  tzset();
}
#endif

TEST(BuffmonTimeFromDotNetMs, ReadsTheGameClockAsLocalTime) {
#ifdef _WIN32
  GTEST_SKIP() << "sets the zone through TZ, a Linux test";
#else
  // With UTC as local zone, the game reading maps straight to the Unix epoch.
  withZone("UTC0", [] {
    EXPECT_EQ(timeFromDotNetMs(dotNetEpochToUnixMs), base::WallTime{});
    EXPECT_EQ(timeFromDotNetMs(dotNetEpochToUnixMs + 1500), base::WallTime{} + 1500ms);
    // One millisecond before the epoch goes through the mktime -1 special case: secs is -1, the
    // fields read 1969-12-31 23:59:59 and subMs is 999.
    EXPECT_EQ(timeFromDotNetMs(dotNetEpochToUnixMs - 1), base::WallTime{} - 1ms);
  });
  // EST5 is five hours behind UTC, so the game's local midnight of the epoch day is 05:00 UTC.
  withZone("EST5", [] { EXPECT_EQ(timeFromDotNetMs(dotNetEpochToUnixMs), base::WallTime{} + 5h); });
  withZone("JST-9", [] {
    // 2026-01-01 00:00:00 on the game's clock is 2025-12-31 15:00:00 UTC.
    const std::int64_t unix2026 = 1767225600000;
    EXPECT_EQ(timeFromDotNetMs(gt::DotNetMs(unix2026)), base::WallTime{} + std::chrono::milliseconds(unix2026) - 9h);
  });
#endif
  // These run on Windows as well: inputs below 1 or beyond the nanosecond range are rejected
  // before any time zone is involved.
  EXPECT_EQ(timeFromDotNetMs(0), std::nullopt);
  EXPECT_EQ(timeFromDotNetMs(-5), std::nullopt);
  EXPECT_EQ(timeFromDotNetMs(INT64_MAX), std::nullopt);  // beyond 2262
}

TEST(BuffmonParseBuffEvent, ExactlySevenElementsOfTheirTypes) {
  // SDUR appears in the first and third texts, and the third wins, giving 7 s. The typed
  // "SBT:8:700" is stored as "700".
  auto ok = decode(gt::ConditionUpdate(0x10, 192, true, "SBT:8:700;SDUR:5000", 0x99, "", "SDUR:7000"));
  ASSERT_EQ(ok.size(), 1u);
  auto e = parseBuffEvent(ok[0]);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->EntityID, 0x10u);
  EXPECT_EQ(e->ConditionID, 192);
  EXPECT_TRUE(e->Active);
  EXPECT_EQ(e->CasterID, 0x99u);
  EXPECT_EQ(e->Duration, 7s);
  EXPECT_THAT(e->Params, ElementsAre(Pair("SBT", "700"), Pair("SDUR", "7000")));

  gt::Message eight = gt::ConditionUpdate(0x10, 192, true, "");
  // One trailing Int turns the valid layout into eight elements.
  eight.Int(0);
  EXPECT_FALSE(parseBuffEvent(decode(eight)[0]));
  gt::Message six(gt::opConditionUpdate, 0x10);
  six.Byte(1).Int(192).Long(0).String("").Long(0).String("");
  EXPECT_FALSE(parseBuffEvent(decode(six)[0]));
  gt::Message wrongType(gt::opConditionUpdate, 0x10);
  // Only element 2 differs from the valid layout: an Int where a Long is expected.
  wrongType.Byte(1).Int(192).Int(0).String("").Long(0).String("").String("");
  EXPECT_FALSE(parseBuffEvent(decode(wrongType)[0]));

  // An inactive update still parses; only the active flag changes.
  auto inactive = parseBuffEvent(decode(gt::ConditionUpdate(0x10, 192, false, ""))[0]);
  ASSERT_TRUE(inactive);
  EXPECT_FALSE(inactive->Active);
}

// Only SDUR sets Duration. The time entries only set ExpiresAt and AppliedAt, each independently,
// as the "SBT:junk" case shows.
TEST(BuffmonParseBuffEvent, TimeParameters) {
  struct Case {
    const char* params;
    bool expires, applied;
    std::chrono::nanoseconds duration;
  } cases[] = {
      {"SDUR: 5000 ", false, false, 5s},
      {"SDUR:5e3", false, false, 0s},
      {"SDUR:0x10", false, false, 0s},
      {"SDUR:-5", false, false, 0s},
      {"SDUR:99999999999999999", false, false, 0s},  // beyond what nanoseconds hold
      {"SBT:0", false, false, 0s},
      {"SBT:63900000000000;MCAGT:63800000000000", true, true, 0s},
      {"SBT:junk;MCAGT:63800000000000", false, true, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto e = parseBuffEvent(decode(gt::ConditionUpdate(1, 192, true, c.params))[0]);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ExpiresAt.has_value(), c.expires);
    EXPECT_EQ(e->AppliedAt.has_value(), c.applied);
    EXPECT_EQ(e->Duration, c.duration);
  }
}

// Of the five inputs, only the first and last survive. The second was sent by the client, the 680
// update sits inside message 999, and the one-element message fails parsing.
TEST(BuffmonExtract, OnlyTopLevelServerMessages) {
  const base::WallTime seen = base::WallTime{} + 1000h;
  std::vector<mabimsg::PacketNode> nodes;
  std::uint64_t next = 0;
  auto add = [&](const gt::Message& m, mabimsg::Direction dir) {
    auto bytes = m.Encode();
    auto ns = mabimsg::DiscoverPacketNodes(bytes, dir, {0, bytes.size()}, 0, next);
    nodes.insert(nodes.end(), ns.begin(), ns.end());
  };
  add(gt::ConditionUpdate(1, 192, true, "SDUR:1000"), mabimsg::PeerToClient);
  add(gt::ConditionUpdate(1, 193, true, "SDUR:1000"), mabimsg::ClientToPeer);
  gt::Message holder(999, 0);
  // The condition update is carried as a binary element of another message, so it is not a
  // top-level node.
  holder.Bin(gt::ConditionUpdate(1, 680, true, "SDUR:1000"));
  add(holder, mabimsg::PeerToClient);
  gt::Message bad(gt::opConditionUpdate, 1);
  bad.Byte(1);
  add(bad, mabimsg::PeerToClient);
  add(gt::ConditionUpdate(2, 63, false, ""), mabimsg::PeerToClient);
  auto events = Extract(seen, nodes);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ConditionID, 192);
  EXPECT_EQ(events[1].ConditionID, 63);
  EXPECT_EQ(events[1].ObservedAt, seen);
}

// Each case removes one source to show the order: stated duration, then expiry minus application,
// then expiry minus the observed time t0.
TEST(BuffmonDurationFor, FallsBackInOrder) {
  const base::WallTime t0 = base::WallTime{} + 100000h;
  struct Case {
    const char* name;
    std::chrono::nanoseconds duration;
    std::optional<base::WallTime> applied, expires;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"stated", 7s, t0, t0 + 1h, 7s},
      {"expiry minus application", 0s, t0 - 5min, t0 + 5min, 10min},
      {"expiry minus observed", 0s, std::nullopt, t0 + 90s, 90s},
      {"nothing", 0s, std::nullopt, std::nullopt, 0s},
      {"both in the past", 0s, t0 - 1min, t0 - 2min, -2min},
      {"application alone", 0s, t0 - 1min, std::nullopt, 0s},
  };
  for (const auto& c : cases) {
    BuffEvent e;
    e.Duration = c.duration;
    e.AppliedAt = c.applied;
    e.ExpiresAt = c.expires;
    e.ObservedAt = t0;
    EXPECT_EQ(durationFor(e), c.want) << c.name;
  }
  // Instants at the ends of the clock's range do not wrap around.
  BuffEvent far;
  far.AppliedAt = base::WallTime::min();
  far.ExpiresAt = base::WallTime::max();
  // Subtracting min from max would wrap to a negative count; subSat clamps it to the largest
  // positive value instead.
  EXPECT_GT(durationFor(far), 0s);
}

}  // namespace
}  // namespace tarvosel::buffmon
