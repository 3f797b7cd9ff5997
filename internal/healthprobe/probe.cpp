/*
 * Turns decoded packet batches into one-line JSON log records. OnPackets picks the nodes whose
 * opcode is a candidate, together with all their descendants, and writes one batch record.
 * emitNode then writes each picked node as one record per chunk of elementChunkSize elements.
 * OnConnClosed adds a closing record for each connection. Every record passes through emit, which
 * counts it in emitted_, stops writing at maxProbeRecords and logs that limit once.
 */
#include "internal/healthprobe/probe.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/healthprobe/json.h"

namespace tarvosel::healthprobe {

using mabimsg::Element;
using mabimsg::PacketNode;

namespace {

// Wire: every opcode the target-health tracker reads, and their relatives.
constexpr std::uint32_t candidateOpcodes[] = {
    21004, 21005, 21300, 21301, 21500, 21502, 21503, 30000, 30002, 31000,
    31001, 31002, 31003, 31004, 31005, 31006, 31007, 31008, 31009, 31010,
    31011, 31012, 31013, 31014, 31015, 32000, 32001, 32002, 32003,
};

// One instant split into local calendar fields, the UTC offset and the sub-second remainder.
struct localClock {
  std::tm tm{};
  long offsetSeconds = 0;  // local minus UTC
  std::int64_t nanos = 0;  // within the second
};

// floor rather than truncation, so a time before the epoch still gets nanos in [0, 1e9).
localClock breakDown(base::WallTime t) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = floor<seconds>(sinceEpoch);
  localClock lc;
  lc.nanos = (sinceEpoch - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
#ifdef _WIN32
  localtime_s(&lc.tm, &tt);
#else
  localtime_r(&tt, &lc.tm);
#endif
  // The offset is the local reading taken as if it were UTC, minus the
  // instant; this works without tm_gmtoff, which Windows lacks.
  const year_month_day ymd{year{lc.tm.tm_year + 1900}, month{static_cast<unsigned>(lc.tm.tm_mon + 1)},
                           day{static_cast<unsigned>(lc.tm.tm_mday)}};
  // e.g. a local reading of 10:00 at 08:00 UTC is two hours past the instant, so the offset is
  // +7200.
  const auto asUTC = sys_days(ymd).time_since_epoch() + hours(lc.tm.tm_hour) +
                     minutes(lc.tm.tm_min) + seconds(lc.tm.tm_sec);
  lc.offsetSeconds = static_cast<long>(duration_cast<seconds>(asUTC).count() - secs.count());
  return lc;
}

// Zero-padded uppercase hex, e.g. 255 gives "0x000000FF".
std::string hex8(std::uint32_t v) { return base::Sprintf("0x%08X", v); }
std::string hex16(std::uint64_t v) { return base::Sprintf("0x%016X", v); }

// e.g. {3, 7} gives "[3,7]". An empty list gives "[]".
std::string idArray(const std::vector<std::uint64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(ids[i]);
  }
  out.push_back(']');
  return out;
}

// One element as an object: index, type name, then a value chosen by type. Bytes are written
// unsigned, longs as hex, and floats also with their raw bits. Strings longer than
// maxStringValueBytes are cut and marked, while length keeps the full size.
std::string recordElement(const Element& e) {
  const auto& v = e.Value;
  jsonObject o;
  o.Int("index", e.Index).Str("type", mabimsg::String(v.Type));
  std::int64_t length = 0;
  switch (v.Type) {
    case mabimsg::ElemByte: o.Uint("value", static_cast<std::uint8_t>(v.Byte)); break;
    case mabimsg::ElemShort: o.Int("value", v.Short); break;
    case mabimsg::ElemInt: o.Int("value", v.Int); break;
    case mabimsg::ElemLong: o.Str("value", hex16(static_cast<std::uint64_t>(v.Long))); break;
    case mabimsg::ElemFloat:
      o.Float32("value", v.Float);
      o.Str("raw_bits", hex8(v.FloatBits));
      break;
    case mabimsg::ElemString:
      if (v.String.size() > maxStringValueBytes) {
        std::string cut = v.String.substr(0, maxStringValueBytes);
        cut += "\xE2\x80\xA6";  // "…"
        o.Str("value", cut);
      } else {
        o.Str("value", v.String);
      }
      length = static_cast<std::int64_t>(v.String.size());
      break;
    case mabimsg::ElemBin: length = v.BinLen; break;
    default: break;
  }
  // The length is written only when nonzero, so an empty string or a zero-length bin has no length
  // member.
  if (length != 0) o.Int("length", length);
  if (v.Type == mabimsg::ElemBin && !e.NestedNodeIDs.empty()) {
    o.Raw("child_node_ids", idArray(e.NestedNodeIDs));
  }
  return std::move(o).Done();
}

}  // namespace

// A linear scan of candidateOpcodes.
bool isCandidateOpcode(std::uint32_t opcode) {
  return std::find(std::begin(candidateOpcodes), std::end(candidateOpcodes), opcode) !=
         std::end(candidateOpcodes);
}

// Milliseconds come from the nanosecond remainder, e.g. 120500000 ns gives "120".
std::string sessionText(base::WallTime t) {
  const localClock lc = breakDown(t);
  return base::Sprintf("%04d%02d%02dT%02d%02d%02d.%03d", lc.tm.tm_year + 1900, lc.tm.tm_mon + 1,
                       lc.tm.tm_mday, lc.tm.tm_hour, lc.tm.tm_min, lc.tm.tm_sec,
                       lc.nanos / 1000000);
}

std::string rfc3339Local(base::WallTime t) {
  const localClock lc = breakDown(t);
  std::string out = base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", lc.tm.tm_year + 1900,
                                  lc.tm.tm_mon + 1, lc.tm.tm_mday, lc.tm.tm_hour, lc.tm.tm_min,
                                  lc.tm.tm_sec);
  if (lc.nanos != 0) {
    // e.g. 120000000 ns prints as "120000000" and trims to ".12".
    std::string frac = base::Sprintf("%09d", lc.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (lc.offsetSeconds == 0) {
    out += "Z";
  } else {
    const long off = lc.offsetSeconds < 0 ? -lc.offsetSeconds : lc.offsetSeconds;
    // e.g. an offset of -19800 s gives "-05:30".
    out += base::Sprintf("%s%02d:%02d", lc.offsetSeconds < 0 ? "-" : "+", off / 3600,
                         (off % 3600) / 60);
  }
  return out;
}

// The candidates first, then repeated passes adding any node whose parent is already selected,
// until a pass adds nothing. This handles children listed before their parents: for nodes ordered
// grandchild, child, root, the first pass adds the child and the second adds the grandchild.
std::unordered_set<std::uint64_t> selectedNodes(const std::vector<PacketNode>& nodes) {
  std::unordered_set<std::uint64_t> sel;
  for (const auto& n : nodes) {
    if (isCandidateOpcode(n.Opcode)) sel.insert(n.NodeID);
  }
  if (sel.empty()) return sel;
  for (bool added = true; added;) {
    added = false;
    for (const auto& n : nodes) {
      if (n.HasParent && !sel.contains(n.NodeID) && sel.contains(n.ParentNodeID)) {
        sel.insert(n.NodeID);
        added = true;
      }
    }
  }
  return sel;
}

Probe::Probe(std::shared_ptr<localplayer::Tracker> players, base::WallTime created,
             std::function<void(std::string_view)> printf)
    : players_(std::move(players)), session_(sessionText(created)), printf_(std::move(printf)) {}

// A batch with no selected node writes nothing. Otherwise the batch record comes first and the
// node records follow in batch order.
void Probe::OnPackets(const mabimsg::ConnInfo& conn, base::WallTime observed,
                      const std::vector<PacketNode>& nodes) {
  const auto sel = selectedNodes(nodes);
  if (sel.empty()) return;
  jsonObject b;
  b.Str("kind", "batch").Str("session", session_).Str("observed", rfc3339Local(observed));
  b.Uint("connection", conn.ID).Str("destination", conn.Dest);
  // The local entity is written only when a tracker is present and knows this connection.
  if (players_) {
    if (auto info = players_->Local(conn.ID)) {
      b.Str("local_entity", hex16(info->EntityID));
      if (!info->Name.empty()) b.Str("local_name", info->Name);
    }
  }
  b.Int("node_count", static_cast<std::int64_t>(sel.size()));
  emit(std::move(b).Done());
  for (const auto& n : nodes) {
    if (sel.contains(n.NodeID)) emitNode(conn.ID, n);
  }
}

void Probe::emitNode(std::uint64_t connID, const PacketNode& node) {
  const auto n = static_cast<std::int64_t>(node.Elements.size());
  // The chunk count is rounded up and is at least 1, so a node with no elements still gets one
  // record. e.g. 130 elements give 3 chunks: 0–63, 64–127 and 128–129.
  const std::int64_t groups = std::max<std::int64_t>(1, (n + elementChunkSize - 1) / elementChunkSize);
  for (std::int64_t k = 0; k < groups; ++k) {
    // Stop building once nothing more can be written.
    if (emitted_ >= maxProbeRecords && limitLogged_) return;
    jsonObject o;
    o.Str("kind", "node").Str("session", session_).Uint("connection", connID);
    o.Str("direction", mabimsg::String(node.StreamDirection)).Uint("node_id", node.NodeID);
    o.Str("opcode", hex8(node.Opcode)).Str("message_id", hex16(node.MessageID));
    o.Bool("has_parent", node.HasParent);
    // The parent is written whenever its ID is nonzero, separately from has_parent.
    if (node.ParentNodeID != 0) o.Uint("parent_node_id", node.ParentNodeID);
    o.Str("header_format", mabimsg::String(node.HeaderFormat));
    o.Uint("packet_start", node.PacketRangeInStream.Start);
    o.Uint("packet_end", node.PacketRangeInStream.End);
    o.Int("element_count", n);
    if (!node.ChildNodeIDs.empty()) o.Raw("child_node_ids", idArray(node.ChildNodeIDs));
    o.Int("element_chunk", k).Int("element_chunk_count", groups);
    const std::int64_t start = k * elementChunkSize;
    const std::int64_t end = std::min(start + elementChunkSize, n);
    o.Int("element_start", start);
    std::string elems = "[";
    for (std::int64_t i = start; i < end; ++i) {
      if (i != start) elems.push_back(',');
      elems += recordElement(node.Elements[static_cast<std::size_t>(i)]);
    }
    elems.push_back(']');
    o.Raw("elements", elems);
    emit(std::move(o).Done());
  }
}

void Probe::OnConnClosed(const mabimsg::ConnInfo& conn) {
  jsonObject o;
  o.Str("kind", "connection_closed").Str("session", session_).Uint("connection", conn.ID);
  o.Str("destination", conn.Dest);
  emit(std::move(o).Done());
}

void Probe::emit(const std::string& json) {
  // Our writer has no failing case (non-finite floats are written as 0
  // before they get here), so every record below the limit is written.
  if (emitted_ < maxProbeRecords) {
    ++emitted_;
    // Each record is one line, prefixed so it can be told apart from other log lines.
    printf_(base::Sprintf("healthprobe-json %s", json));
    return;
  }
  // Records past the limit are dropped, and the notice is written only for the first of them.
  if (!limitLogged_) {
    limitLogged_ = true;
    printf_(base::Sprintf("healthprobe: record limit %d reached; further diagnostics suppressed",
                          maxProbeRecords));
  }
}

// The session is fixed from the clock at creation, and records go to the process log.
std::shared_ptr<Probe> New(std::shared_ptr<localplayer::Tracker> players, const base::Clock& clock) {
  return std::make_shared<Probe>(std::move(players), clock.Now(),
                                 [](std::string_view line) { base::LogLine(line); });
}

}  // namespace tarvosel::healthprobe
