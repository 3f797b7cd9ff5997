/*
 * Turns the server's condition-update messages into BuffEvent values and works out how long each
 * buff lasts. Extract filters a batch of decoded nodes. parseBuffEvent checks the seven-element
 * layout and merges the three parameter texts into one table, from which SBT, MCAGT and SDUR are
 * read through parseInt64 and timeFromDotNetMs. durationFor later takes the first usable length
 * from those fields, and subSat keeps differences between far-apart instants from wrapping.
 */
#include "internal/buffmon/events.h"

#include <charconv>
#include <ctime>
#include <limits>

namespace tarvosel::buffmon {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNsPerMs = 1'000'000;
// The largest millisecond count whose nanosecond form still fits in int64, about 9.2e12 ms; larger
// durations and offsets are rejected rather than overflowed.
constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / kNsPerMs;

// a - b without wrapping: instants far apart saturate instead.
nanoseconds subSat(base::WallTime a, base::WallTime b) {
  const auto x = std::chrono::duration_cast<nanoseconds>(a.time_since_epoch()).count();
  const auto y = std::chrono::duration_cast<nanoseconds>(b.time_since_epoch()).count();
  std::int64_t r = 0;
  // On overflow the result is clamped toward the sign of the true difference, so WallTime::max()
  // minus WallTime::min() gives INT64_MAX nanoseconds instead of a negative wrap.
  if (__builtin_sub_overflow(x, y, &r)) {
    r = x > y ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return nanoseconds(r);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Each ';'-separated item adds or overwrites one key, so when several texts are merged in turn,
// the later text wins. Empty items and items without a colon are skipped. Nothing is trimmed, so "
// K " stays a distinct key.
void mergeParamBlob(ParamTable& into, std::string_view text) {
  while (!text.empty()) {
    const auto semi = text.find(';');
    std::string_view item = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    if (item.empty()) continue;
    const auto c1 = item.find(':');
    if (c1 == std::string_view::npos) continue;
    std::string_view key = item.substr(0, c1);
    std::string_view rest = item.substr(c1 + 1);
    // KEY:VALUE or KEY:TYPE:VALUE; the value keeps any further colons.
    const auto c2 = rest.find(':');
    // For "SBT:8:700", key is "SBT", rest is "8:700" and the value becomes "700". For "A:B:C:D"
    // the value is "C:D".
    std::string_view value = c2 == std::string_view::npos ? rest : rest.substr(c2 + 1);
    into.insert_or_assign(std::string(key), std::string(value));
  }
}

ParamTable parseParamBlob(std::string_view text) {
  ParamTable p;
  mergeParamBlob(p, text);
  return p;
}

// Accepts optional surrounding whitespace, one sign and decimal digits only, so "5e3", "0x10" and
// "1 2" fail. Values outside int64 give nullopt rather than a clamped number.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  bool neg = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the minimum value reads too.
  std::uint64_t mag = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mag);
  // The digit check above leaves from_chars only magnitude overflow to report, for example
  // "9223372036854775808" without a sign.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!neg) {
    if (mag > kMax) return std::nullopt;
    return static_cast<std::int64_t>(mag);
  }
  if (mag > kMax + 1) return std::nullopt;
  // Negating kMax + 1 as int64 would overflow, so that one magnitude maps straight to INT64_MIN.
  return mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
}

std::optional<base::WallTime> timeFromDotNetMs(std::int64_t ms) {
  // 0 and negatives count as absent; the tests show that "SBT:0" leaves ExpiresAt unset.
  if (ms < 1) return std::nullopt;
  const std::int64_t unixMs = ms - dotNetEpochToUnixMs;
  // The offset is held as nanoseconds: 1677-09-21 to 2262-04-11.
  if (unixMs > kMaxMs || unixMs < -kMaxMs) return std::nullopt;
  std::int64_t secs = unixMs / 1000;
  std::int64_t subMs = unixMs % 1000;
  // Division truncates toward zero, so a negative offset is moved down by one second. For example,
  // unixMs -1 becomes secs -1 and subMs 999, which keeps subMs in 0..999.
  if (subMs < 0) {
    subMs += 1000;
    --secs;
  }
  // The fields are first broken out as UTC only to get the game's calendar reading. mktime below
  // then reinterprets that reading as local time.
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
#ifdef _WIN32
  if (gmtime_s(&tm, &t) != 0) return std::nullopt;
#else
  if (!gmtime_r(&t, &tm)) return std::nullopt;
#endif
  // The same calendar reading, now taken in the local zone; the C library
  // settles a reading that a daylight-saving change skips or repeats.
  tm.tm_isdst = -1;
  const std::time_t local = std::mktime(&tm);
  // mktime also returns -1 for the valid instant one second before the epoch. When the fields read
  // 1969-12-31 23:59:59, that -1 is kept as a real time instead of being treated as failure.
  if (local == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31 &&
                                                   tm.tm_hour == 23 && tm.tm_min == 59 && tm.tm_sec == 59)) {
    return std::nullopt;
  }
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(local) + std::chrono::milliseconds(subMs)));
}

std::optional<BuffEvent> parseBuffEvent(const mabimsg::PacketNode& node) {
  const auto& el = node.Elements;
  // Exactly seven elements of the listed types are required: an extra or missing element, or a
  // wrong type, rejects the whole message.
  if (el.size() != 7) return std::nullopt;
  auto active = mabimsg::AsByte(el[0]);
  auto condition = mabimsg::AsInt(el[1]);
  auto unused = mabimsg::AsLong(el[2]);
  auto p1 = mabimsg::AsString(el[3]);
  auto caster = mabimsg::AsLong(el[4]);
  auto p2 = mabimsg::AsString(el[5]);
  auto p3 = mabimsg::AsString(el[6]);
  // Element 2 is never read, but its type is still checked, so an Int in that slot fails the
  // layout.
  if (!active || !condition || !unused || !p1 || !caster || !p2 || !p3) return std::nullopt;

  BuffEvent e;
  e.Params = parseParamBlob(*p1);
  mergeParamBlob(e.Params, *p2);
  // Merge order is p1, then p2, then p3. With "SDUR:5000" in the first text and "SDUR:7000" in the
  // third, the event's Duration is 7 s.
  mergeParamBlob(e.Params, *p3);
  // The entity the condition applies to is taken from the message's own id.
  e.EntityID = node.MessageID;
  e.ConditionID = *condition;
  e.Active = *active != 0;
  e.CasterID = static_cast<std::uint64_t>(*caster);
  auto timeParam = [&](std::string_view key) -> std::optional<base::WallTime> {
    auto it = e.Params.find(key);
    if (it == e.Params.end()) return std::nullopt;
    auto v = parseInt64(it->second);
    // A present but unparsable or out-of-range time leaves the field unset, just like an absent
    // one.
    return v ? timeFromDotNetMs(*v) : std::nullopt;
  };
  e.ExpiresAt = timeParam("SBT");
  e.AppliedAt = timeParam("MCAGT");
  if (auto it = e.Params.find("SDUR"); it != e.Params.end()) {
    // A value too large to hold in nanoseconds is as unusable as a bad one.
    if (auto v = parseInt64(it->second); v && *v > 0 && *v <= kMaxMs) {
      e.Duration = std::chrono::milliseconds(*v);
    }
  }
  return e;
}

std::vector<BuffEvent> Extract(base::WallTime observed, const std::vector<mabimsg::PacketNode>& nodes) {
  std::vector<BuffEvent> out;
  for (const auto& n : nodes) {
    // Only server-to-client messages at the top level are considered. Condition updates nested
    // inside another message, or sent by the client, are skipped. Messages that fail parsing are
    // dropped silently.
    if (n.StreamDirection != mabimsg::PeerToClient || n.HasParent || n.Opcode != OpcodeConditionUpdate) continue;
    if (auto e = parseBuffEvent(n)) {
      e->ObservedAt = observed;
      out.push_back(std::move(*e));
    }
  }
  return out;
}

std::chrono::nanoseconds durationFor(const BuffEvent& e) {
  nanoseconds d = e.Duration;
  // Expiry minus application is tried only when no positive duration is stated, and only when both
  // instants are known.
  if (d <= nanoseconds::zero() && e.ExpiresAt && e.AppliedAt) d = subSat(*e.ExpiresAt, *e.AppliedAt);
  if (d > nanoseconds::zero()) return d;
  // Reached when neither earlier source gives a positive length. With applied t0-1min, expires
  // t0-2min and observed t0, the first difference is -1min, so this returns -2min, which is still
  // non-positive and so means no known end.
  if (e.ExpiresAt) return subSat(*e.ExpiresAt, e.ObservedAt);
  return d;
}

}  // namespace tarvosel::buffmon
