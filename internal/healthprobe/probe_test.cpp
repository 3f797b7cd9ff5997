/*
 * Tests for the health probe's JSON writer, its time formatting and the records a Probe emits for
 * decoded packet batches. The fixture encodes test messages, runs packet-node discovery over them,
 * and feeds the nodes to a Probe whose log callback appends every emitted line to a vector.
 * records() turns those lines back into bare JSON bodies, or "LOG " text, for exact comparison.
 * The cases cover escaping, float forms, session and observed-time text across time zones, node
 * selection below a candidate, element chunking, value rendering, local character fields from the
 * player tracker, and the record cap.
 */
#include "internal/healthprobe/probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/healthprobe/json.h"
#include "tools/gametraffic/messages.h"

namespace tarvosel::healthprobe {
namespace {

using gametraffic::Message;
using mabimsg::ConnInfo;
using mabimsg::PacketNode;
using namespace std::chrono_literals;

// TZ is process-wide and only takes effect after tzset, so every later local-time conversion in
// sessionText and rfc3339Local follows the last zone set here.
void setZone(const char* tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz);
  _tzset();
#else
  setenv("TZ", tz, 1);
  tzset();
#endif
}

// 2026-12-13T15:41:43Z
const base::WallTime kT = base::WallTime{} + std::chrono::seconds(1797176503);

TEST(HealthProbeJSON, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0in", 6), R"("nul\u0000in")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF\xFE" "end", R"("bad\ufffd\ufffdend")"},
      {"cut\xE2\x80", R"("cut\ufffd\ufffd")"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONString(out, c.in);
    // Streaming the input names the failing case.
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Plain decimal is used from 1e-6 up to 1e20, and exponent form with an explicit sign is used
// outside that range. Digits are the shortest that round-trip, so 1.4e-45f prints as 1e-45 and
// negative zero keeps its sign.
TEST(HealthProbeJSON, Float32Forms) {
  struct Case {
    float in;
    const char* want;
  } cases[] = {
      {0.0f, "0"},           {-0.0f, "-0"},          {1.0f, "1"},
      {-2.5f, "-2.5"},       {0.1f, "0.1"},          {100.0f, "100"},
      {1e-6f, "0.000001"},   {1e-7f, "1e-7"},        {9.9e-7f, "9.9e-7"},
      {1e20f, "100000000000000000000"},              {1e21f, "1e+21"},
      {1.5e21f, "1.5e+21"},  {3.4028235e38f, "3.4028235e+38"},
      {1.4e-45f, "1e-45"},   {16777216.0f, "16777216"}, {123.456f, "123.456"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONFloat32(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// sessionText gives a compact local date-time with milliseconds. rfc3339Local prints up to seven
// fractional digits with trailing zeros dropped, or no fraction at all when it is zero. It ends in
// Z under UTC and in a numeric offset otherwise.
TEST(HealthProbeTimes, SessionAndObserved) {
  setZone("UTC");
  EXPECT_EQ(sessionText(kT + 120ms), "20261213T154143.120");
  EXPECT_EQ(rfc3339Local(kT + 123456700ns), "2026-12-13T15:41:43.1234567Z");
  EXPECT_EQ(rfc3339Local(kT), "2026-12-13T15:41:43Z");
  EXPECT_EQ(rfc3339Local(kT + 500ms), "2026-12-13T15:41:43.5Z");
  // POSIX "CET-1" lies one hour east of UTC, so the clock reads one hour ahead and the offset
  // prints as +01:00; sessionText moves with it.
  setZone("CET-1");
  EXPECT_EQ(rfc3339Local(kT + 123456700ns), "2026-12-13T16:41:43.1234567+01:00");
  EXPECT_EQ(sessionText(kT + 5ms), "20261213T164143.005");
  // "+5:30" in a POSIX TZ means west of UTC, so the clock goes back five and a half hours and the
  // offset prints as -05:30.
  setZone("XST+5:30");
  EXPECT_EQ(rfc3339Local(kT), "2026-12-13T10:11:43-05:30");
  // Restored because TZ outlives the test and the fixture's tests assume UTC.
  setZone("UTC");
}

// Each test gets a fresh Probe whose session time is kT plus 120 ms, sharing a player tracker that
// tests can feed directly.
struct HealthProbe : ::testing::Test {
  void SetUp() override { setZone("UTC"); }

  // With the default streamStart of 6, the discovered range spans 0 to 6 plus the payload size.
  // That is why the top node's packet_start reads 6 in the records.
  std::vector<PacketNode> nodesOf(const Message& top, std::uint64_t streamStart = 6) {
    const auto payload = top.Encode();
    return mabimsg::DiscoverPacketNodes(payload, mabimsg::PeerToClient,
                                        {streamStart - 6, streamStart + payload.size()}, streamStart, next);
  }
  // Probe JSON lines lose their 17-character "healthprobe-json " prefix; any other line is marked
  // "LOG " so stray plain text fails comparisons visibly.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.starts_with("healthprobe-json ") ? l.substr(17) : "LOG " + l);
    return out;
  }

  std::vector<std::string> lines;
  std::shared_ptr<localplayer::Tracker> players = std::make_shared<localplayer::Tracker>();
  // Members initialise in declaration order, so lines and players exist before the Probe that
  // captures this and uses them.
  Probe p{players, kT + 120ms, [this](std::string_view l) { lines.emplace_back(l); }};
  std::uint64_t next = 0;
  // The connection id and destination reappear as "connection" and "destination" in batch and
  // close records.
  const ConnInfo conn{4, "1.2.3.4:5"};
};

// Neither the top message nor its nested message is a candidate, so nothing is written, yet
// Session still reports the text fixed at construction.
TEST_F(HealthProbe, NoCandidateWritesNothing) {
  p.OnPackets(conn, kT, nodesOf(Message(9999, 1).Bin(Message(9998, 2).Int(1))));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(p.Session(), "20261213T154143.120");
}

// In a three-level nesting, the opcode and message id print as zero-padded hex. Each bin element
// lists the child node ids found in it. All three nodes share packet_end because the nested
// payloads end with the top packet. The byte -1 reads back as 255, and the middle node's varint
// header shows as header_format "varint".
TEST_F(HealthProbe, NestedCandidateRecordsExactly) {
  Message leaf(9999, 0x30);
  leaf.Long(1);
  Message mid(21004, 0x20, mabimsg::HeaderVarInt);
  mid.Byte(-1).Bin(leaf);
  Message top(31014, 0x10);
  top.Int(-5).Bin(mid);
  p.OnPackets(conn, kT + 500ms, nodesOf(top));
  p.OnConnClosed(conn);
  const std::string s = R"("session":"20261213T154143.120",)";
  EXPECT_EQ(records(), (std::vector<std::string>{
      R"({"kind":"batch",)" + s + R"("observed":"2026-12-13T15:41:43.5Z","connection":4,"destination":"1.2.3.4:5","node_count":3})",
      R"({"kind":"node",)" + s + R"("connection":4,"direction":"peer_to_client","node_id":0,"opcode":"0x00007926","message_id":"0x0000000000000010","has_parent":false,"header_format":"kr72","packet_start":6,"packet_end":81,"element_count":2,"child_node_ids":[1],"element_chunk":0,"element_chunk_count":1,"element_start":0,"elements":[{"index":0,"type":"int","value":-5},{"index":1,"type":"bin","length":48,"child_node_ids":[1]}]})",
      R"({"kind":"node",)" + s + R"("connection":4,"direction":"peer_to_client","node_id":1,"opcode":"0x0000520C","message_id":"0x0000000000000020","has_parent":true,"header_format":"varint","packet_start":33,"packet_end":81,"element_count":2,"child_node_ids":[2],"element_chunk":0,"element_chunk_count":1,"element_start":0,"elements":[{"index":0,"type":"byte","value":255},{"index":1,"type":"bin","length":28,"child_node_ids":[2]}]})",
      R"({"kind":"node",)" + s + R"("connection":4,"direction":"peer_to_client","node_id":2,"opcode":"0x0000270F","message_id":"0x0000000000000030","has_parent":true,"parent_node_id":1,"header_format":"kr72","packet_start":53,"packet_end":81,"element_count":1,"element_chunk":0,"element_chunk_count":1,"element_start":0,"elements":[{"index":0,"type":"long","value":"0x0000000000000001"}]})",
      R"({"kind":"connection_closed",)" + s + R"("connection":4,"destination":"1.2.3.4:5"})",
  }));
}

// The candidate at node 1 and its child, node 2, are selected. Its holder, node 0, and the sibling
// message are not. The batch record's node_count counts only the selected nodes.
TEST_F(HealthProbe, CandidateSelectsItsDescendantsNotItsHolder) {
  Message top(9999, 1);
  top.Bin(Message(30002, 2).Bin(Message(9998, 3).Int(1))).Bin(Message(9997, 4).Int(2));
  auto nodes = nodesOf(top);
  EXPECT_EQ(selectedNodes(nodes), (std::unordered_set<std::uint64_t>{1, 2}));
  p.OnPackets(conn, kT, nodes);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("node_count":2})"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("node_id":1,"opcode":"0x00007532")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("node_id":2,)"), std::string::npos);
}

// Each case checks, per emitted node line, the chunk index, chunk count, first element index and
// element count. 64 elements fit one chunk, 65 split as 64 plus 1, and an empty message still
// yields a single chunk with an empty elements array.
TEST_F(HealthProbe, ElementGroupsOf64) {
  struct Case {
    int elements;
    std::vector<std::string> wantChunks;  // "chunk/count/start/n"
  } cases[] = {
      {0, {"0/1/0/0"}},
      {64, {"0/1/0/64"}},
      {65, {"0/2/0/64", "1/2/64/1"}},
  };
  for (const auto& c : cases) {
    lines.clear();
    Message m(21500, 9);
    for (int i = 0; i < c.elements; ++i) m.None();
    p.OnPackets(conn, kT, nodesOf(m));
    ASSERT_EQ(lines.size(), 1 + c.wantChunks.size());
    for (std::size_t k = 0; k < c.wantChunks.size(); ++k) {
      const std::string& l = lines[1 + k];
      // Skips the name plus its two quotes and the colon (three characters), then takes the value
      // up to the next comma or closing brace.
      auto field = [&](const std::string& name) {
        auto at = l.find("\"" + name + "\":") + name.size() + 3;
        return l.substr(at, l.find_first_of(",}", at) - at);
      };
      std::size_t n = 0;
      for (std::size_t at = 0; (at = l.find(R"("type":"none")", at)) != std::string::npos; ++at) ++n;
      EXPECT_EQ(field("element_chunk") + "/" + field("element_chunk_count") + "/" + field("element_start") +
                    "/" + std::to_string(n),
                c.wantChunks[k]);
      // element_count is the whole message's total, repeated in every chunk.
      EXPECT_NE(l.find("\"element_count\":" + std::to_string(c.elements) + ","), std::string::npos);
    }
    if (c.elements == 0) {
      EXPECT_NE(lines[1].find(R"("elements":[]})"), std::string::npos);
    }
  }
}

// Rendering of each element type. A byte prints unsigned, and a long prints as a 16-digit hex
// string. A float with raw bits 0x7FC00000 prints value 0 with its raw_bits. A string longer than
// 512 bytes is cut to 512 plus an ellipsis character and reports its full length, while an empty
// string gets no length. A bin that holds no message shows only its length.
TEST_F(HealthProbe, ElementValues) {
  const std::string long513(513, 'x');
  Message m(21004, 1);
  m.Byte(-1).Short(-300).Long(1).FloatBits(0x7FC00000).Float(2.5f).String(long513).String("").Bin(gametraffic::Bytes{1, 2}).None();
  p.OnPackets(conn, kT, nodesOf(m));
  ASSERT_EQ(lines.size(), 2u);
  const std::string want =
      R"("elements":[{"index":0,"type":"byte","value":255},{"index":1,"type":"short","value":-300},)"
      R"({"index":2,"type":"long","value":"0x0000000000000001"},)"
      R"({"index":3,"type":"float","value":0,"raw_bits":"0x7FC00000"},)"
      R"({"index":4,"type":"float","value":2.5,"raw_bits":"0x40200000"},)"
      R"({"index":5,"type":"string","value":")" + std::string(512, 'x') + "\xE2\x80\xA6" + R"(","length":513},)"
      R"({"index":6,"type":"string","value":""},{"index":7,"type":"bin","length":2},{"index":8,"type":"none"}]})";
  EXPECT_EQ(lines[1].substr(lines[1].find("\"elements\"")), want);
}

// The tracker is fed the batch before the probe, so the batch record already carries the local
// entity id in hex and the escaped name. node_count 1 shows that only the first message is
// selected.
TEST_F(HealthProbe, LocalCharacterOfTheSameBatch) {
  // The tracker sees the batch first, as it does in the handler order.
  auto nodes = nodesOf(Message(31014, 1));
  Message login = gametraffic::ChannelLoginR(0x0010000000ABCDEFULL);
  auto more = nodesOf(login);
  nodes.insert(nodes.end(), more.begin(), more.end());
  auto info = nodesOf(gametraffic::CharacterInfoR(0x0010000000ABCDEFULL, "Nao<3"));
  nodes.insert(nodes.end(), info.begin(), info.end());
  players->OnPackets(conn, kT, nodes);
  p.OnPackets(conn, kT, nodes);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(R"("local_entity":"0x0010000000ABCDEF","local_name":"Nao\u003c3","node_count":1})"),
            std::string::npos)
      << lines[0];
}

// Filling the cap with close records leaves the probe silent. The next batch and the close after
// it add exactly one line between them, the plain suppression notice, and Emitted stays at the
// cap.
TEST_F(HealthProbe, RecordLimit) {
  for (int i = 0; i < maxProbeRecords; ++i) p.OnConnClosed(conn);
  EXPECT_EQ(lines.size(), 10000u);
  p.OnPackets(conn, kT, nodesOf(Message(21004, 1)));
  p.OnConnClosed(conn);
  ASSERT_EQ(lines.size(), 10001u);
  EXPECT_EQ(lines.back(), "healthprobe: record limit 10000 reached; further diagnostics suppressed");
  EXPECT_EQ(p.Emitted(), 10000);
}

}  // namespace
}  // namespace tarvosel::healthprobe
