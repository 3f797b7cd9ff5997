#include "internal/mabimsg/tap.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/tap/tee.h"
#include "tests/support/log_capture.h"
#include "tools/gametraffic/builder.h"
#include "tools/gametraffic/scenario.h"

namespace tarvosel::mabimsg {
namespace {

using base::Bytes;
using gametraffic::Frame;
using gametraffic::Message;
using namespace std::chrono_literals;

struct Seen {
  std::string handler;
  ConnInfo conn;
  bool closed = false;
  std::vector<PacketNode> nodes;
};

// Records every call; shared by several handlers so the order across them
// shows.
class Log {
 public:
  void Add(Seen s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Waits (bounded) until at least n calls were made.
  std::vector<Seen> WaitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<Seen> Now() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

class Recorder : public Handler {
 public:
  Recorder(std::string name, Log& log) : name_(std::move(name)), log_(log) {}
  void OnConnClosed(const ConnInfo& conn) override { log_.Add({name_, conn, true, {}}); }
  void OnPackets(const ConnInfo& conn, base::WallTime, const std::vector<PacketNode>& nodes) override {
    log_.Add({name_, conn, false, nodes});
  }

 private:
  std::string name_;
  Log& log_;
};

// Holds the dispatch task inside its first call until released.
class Gate : public Handler {
 public:
  void OnConnClosed(const ConnInfo&) override { wait(); }
  void OnPackets(const ConnInfo&, base::WallTime, const std::vector<PacketNode>&) override { wait(); }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return entered_; });
  }

 private:
  void wait() {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

Bytes frameOf(std::uint32_t opcode, std::uint8_t proto = 1) {
  return Frame(Message(opcode, opcode).Int(static_cast<std::int32_t>(opcode)), proto);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string writeErr(tap::Conn& c, Direction d, const Bytes& b) {
  base::Writer& w = d == ClientToPeer ? c.ClientToServer() : c.ServerToClient();
  auto r = w.Write(b);
  if (!r) return r.error().Message();
  EXPECT_EQ(*r, b.size());
  return "";
}

struct TapFixture : ::testing::Test {
  Log log;
  std::unique_ptr<Tap> t = NewTap({std::make_shared<Recorder>("A", log)});
};

TEST_F(TapFixture, ConnIDsCountFromOne) {
  auto a = t->NewConn("10.0.0.1:1");
  auto b = t->NewConn("10.0.0.1:2");
  ASSERT_TRUE(a && b);
  a->Close();
  auto c = t->NewConn("10.0.0.1:3");
  auto seen = log.WaitFor(1);
  EXPECT_EQ(seen[0].conn, (ConnInfo{1, "10.0.0.1:1"}));
  b->Close();
  c->Close();
  seen = log.WaitFor(3);
  EXPECT_EQ(seen[1].conn.ID, 2u);
  EXPECT_EQ(seen[2].conn.ID, 3u);
}

TEST_F(TapFixture, ByteWiseWritesCompleteTheFrameOnTheLastByte) {
  auto c = t->NewConn("a");
  auto barrier = t->NewConn("barrier");
  const Bytes f = frameOf(100);
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    ASSERT_EQ(writeErr(*c, ClientToPeer, Bytes{f[i]}), "");
  }
  // Events of the barrier connection queue after anything c produced.
  ASSERT_EQ(writeErr(*barrier, ClientToPeer, frameOf(1)), "");
  auto seen = log.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].conn.Dest, "barrier");
  ASSERT_EQ(writeErr(*c, ClientToPeer, Bytes{f.back()}), "");
  seen = log.WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].conn.Dest, "a");
  EXPECT_EQ(seen[1].nodes[0].SourceFrameRange, (ByteRange{0, f.size()}));
  EXPECT_EQ(seen[1].nodes[0].PacketRangeInStream.Start, 6u);
}

TEST_F(TapFixture, ThreeFramesInOneWriteInOrder) {
  auto c = t->NewConn("a");
  const Bytes empty = Frame(Bytes{});
  ASSERT_EQ(writeErr(*c, PeerToClient, cat({frameOf(1), empty, frameOf(2), frameOf(3)})), "");
  auto seen = log.WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  const std::uint64_t f = frameOf(1).size();
  EXPECT_EQ(seen[0].nodes[0].Opcode, 1u);
  EXPECT_EQ(seen[1].nodes[0].Opcode, 2u);
  EXPECT_EQ(seen[2].nodes[0].Opcode, 3u);
  // The empty frame takes 6 bytes and no event; node ids go on per direction.
  EXPECT_EQ(seen[1].nodes[0].SourceFrameRange.Start, f + 6);
  EXPECT_EQ(seen[2].nodes[0].NodeID, 2u);
}

TEST_F(TapFixture, FrameSizes) {
  struct Case {
    const char* name;
    Direction dir;
    Bytes stream;
    const char* wantErr;
    std::uint64_t wantFirstFrameStart;  // of the first event, when one is expected
  };
  Bytes seed = {0x5A, 0xC3, 0xE1, 0x9F};
  Bytes badHeader = {0, 3, 0, 0, 0, 0};  // size 3
  Bytes validSeed = {0xAA, 0x0A, 0x00, 0x00, 0x00, 0x00, 0xEE, 0xEE, 0xEE, 0xEE};  // a 10-byte frame
  Case cases[] = {
      {"seed dropped", PeerToClient, cat({seed, frameOf(7)}), "", 4},
      {"seed that reads as a frame is not dropped", PeerToClient, cat({validSeed, frameOf(7)}), "", 10},
      {"valid first header, invalid later", PeerToClient, cat({frameOf(7), badHeader}),
       "peer_to_client: invalid transport frame size 3 at stream offset 30", 0},
      {"client stream has no seed", ClientToPeer, cat({badHeader, frameOf(7)}),
       "client_to_peer: invalid transport frame size 3 at stream offset 0", 0},
      {"seed then another bad header", PeerToClient, cat({seed, badHeader}),
       "peer_to_client: invalid transport frame size 3 at stream offset 4", 0},
  };
  ASSERT_EQ(frameOf(7).size(), 30u);
  for (const auto& c : cases) {
    Log l;
    auto tt = NewTap({std::make_shared<Recorder>("A", l)});
    auto conn = tt->NewConn("x");
    EXPECT_EQ(writeErr(*conn, c.dir, c.stream), c.wantErr) << c.name;
    conn->Close();
    const bool wantEvent = std::string(c.wantErr).empty() || std::string(c.name).starts_with("valid first");
    auto seen = l.WaitFor(wantEvent ? 2 : 1);
    if (wantEvent) {
      ASSERT_GE(seen.size(), 2u) << c.name;
      EXPECT_EQ(seen[0].nodes[0].SourceFrameRange.Start, c.wantFirstFrameStart) << c.name;
    }
    EXPECT_TRUE(seen.back().closed) << c.name;
  }
}

TEST_F(TapFixture, LargestFrame) {
  struct Case {
    std::uint32_t size;
    bool ok;
  } cases[] = {{maxFrameSize, true}, {maxFrameSize + 1, false}};
  for (const auto& c : cases) {
    auto conn = t->NewConn("big");
    Bytes f(c.size);
    f[0] = 1;
    base::StoreLE32(f.data() + 1, c.size);
    EXPECT_EQ(writeErr(*conn, ClientToPeer, f).empty(), c.ok) << c.size;
  }
  auto f = parseTransportFrame(Bytes{7, 6, 0, 0, 0, 9}, 100);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->proto, 7);
  EXPECT_EQ(f->flags, 9);
  EXPECT_EQ(f->frameRange, (ByteRange{100, 106}));
  EXPECT_EQ(f->payloadRange, (ByteRange{106, 106}));
  EXPECT_FALSE(parseTransportFrame(Bytes{7, 7, 0, 0, 0, 9}, 0));  // shorter than its size
  EXPECT_FALSE(parseTransportFrame(Bytes{7, 5, 0, 0, 0, 9}, 0));
}

TEST_F(TapFixture, FailedDecoderDiscardsLaterBytes) {
  auto c = t->NewConn("x");
  const std::string want = "client_to_peer: invalid transport frame size 0 at stream offset 0";
  EXPECT_EQ(writeErr(*c, ClientToPeer, Bytes(6, 0)), want);
  // Later writes fail the same way without holding on to what they carry,
  // and never produce events, even when they hold whole frames.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(writeErr(*c, ClientToPeer, frameOf(5)), want);
  // The other direction is independent.
  EXPECT_EQ(writeErr(*c, PeerToClient, frameOf(6)), "");
  auto seen = log.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].nodes[0].Opcode, 6u);
}

TEST(TapDispatch, HandlersInOrderCloseLast) {
  Log log;
  auto t = NewTap({std::make_shared<Recorder>("A", log), std::make_shared<Recorder>("B", log),
                   std::make_shared<Recorder>("C", log)});
  auto c = t->NewConn("x");
  ASSERT_EQ(writeErr(*c, ClientToPeer, cat({frameOf(1), frameOf(2)})), "");
  c->Close();
  c->Close();  // a second close ends nothing twice
  auto seen = log.WaitFor(9);
  std::string order;
  for (const auto& s : seen) order += s.handler + (s.closed ? "x" : std::to_string(s.nodes[0].Opcode)) + " ";
  EXPECT_EQ(order, "A1 B1 C1 A2 B2 C2 Ax Bx Cx ");
  // Every handler of a batch sees the same nodes.
  EXPECT_EQ(seen[0].nodes, seen[2].nodes);
}

TEST(TapDispatch, NothingOfAConnectionAfterItsClose) {
  Log log;
  auto gate = std::make_shared<Gate>();
  auto t = NewTap({gate, std::make_shared<Recorder>("A", log)});
  auto hold = t->NewConn("hold");
  auto c = t->NewConn("late");
  ASSERT_EQ(writeErr(*hold, ClientToPeer, frameOf(1)), "");
  gate->WaitEntered();  // the dispatch task is now held
  // Queued behind the close: a batch a pump was still delivering.
  c->Close();
  ASSERT_EQ(writeErr(*c, PeerToClient, frameOf(2)), "");
  gate->Open();
  auto seen = log.WaitFor(2);
  // After the close has been dispatched, new writes are not queued either.
  ASSERT_EQ(writeErr(*c, PeerToClient, frameOf(3)), "");
  hold->Close();
  seen = log.WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].conn.Dest, "hold");
  EXPECT_EQ(seen[1].conn.Dest, "late");
  EXPECT_TRUE(seen[1].closed);
  EXPECT_EQ(seen[2].conn.Dest, "hold");
  EXPECT_TRUE(seen[2].closed);
}

std::size_t decodedSizeOf(const Bytes& frame) {
  std::uint64_t next = 0;
  return decodedSize(DiscoverPacketNodes(std::span(frame).subspan(6), ClientToPeer,
                                         {0, frame.size()}, 6, next));
}

// The observer's bounds hold from the moment a batch is queued until the
// handlers are done with it (the batch in a handler's hands counts too), by
// count and by decoded size, whichever is reached first.
TEST(TapDispatch, FullObserverHoldsTheWriterUntilThereIsRoom) {
  const Bytes small = frameOf(7);
  // Quick to decode, so that a writer still busy decoding is not taken for
  // one that waits.
  const std::string text(60000, 'x');
  const Bytes wide = Frame(Message(9, 9).String(text).String(text).String(text).String(text));
  const std::size_t wideFit = eventBacklogBytes / decodedSizeOf(wide);
  ASSERT_LT(wideFit, eventBacklog);  // the size binds first
  struct Case {
    const char* name;
    const Bytes& frame;
    std::size_t fit;  // batches of it the observer holds at once
  } cases[] = {
      {"by count", small, eventBacklog},
      {"by decoded size", wide, wideFit},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Log log;
    auto gate = std::make_shared<Gate>();
    auto t = NewTap({gate, std::make_shared<Recorder>("A", log)});
    auto c = t->NewConn("x");
    ASSERT_EQ(writeErr(*c, ClientToPeer, tc.frame), "");
    gate->WaitEntered();  // one batch in the handler's hands
    Bytes rest;
    for (std::size_t i = 1; i < tc.fit; ++i) rest.insert(rest.end(), tc.frame.begin(), tc.frame.end());
    ASSERT_EQ(writeErr(*c, ClientToPeer, rest), "");  // fills the observer exactly
    std::atomic<bool> done{false};
    std::thread writer([&] {
      EXPECT_EQ(writeErr(*c, ClientToPeer, tc.frame), "");
      done = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load());  // back-pressure: the pump waits
    gate->Open();
    writer.join();
    auto seen = log.WaitFor(tc.fit + 1);
    ASSERT_EQ(seen.size(), tc.fit + 1);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].nodes[0].SourceFrameRange.Start, i * tc.frame.size());
    }
  }
}

// A frame that alone decodes to more than the size bound is still let in
// once nothing else is held, so one wide frame cannot stall its connection.
TEST(TapDispatch, BatchWiderThanTheBoundGetsInAlone) {
  const Bytes wide = gametraffic::WideFrame(8000);
  ASSERT_GT(decodedSizeOf(wide), eventBacklogBytes);
  Log log;
  auto t = NewTap({std::make_shared<Recorder>("A", log)});
  auto c = t->NewConn("x");
  ASSERT_EQ(writeErr(*c, PeerToClient, cat({wide, wide})), "");
  c->Close();
  auto seen = log.WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].nodes.size(), 8001u);
  EXPECT_EQ(seen[1].nodes.size(), 8001u);
  EXPECT_TRUE(seen[2].closed);
}

std::vector<std::pair<ConnInfo, std::vector<PacketNode>>> replay(
    const gametraffic::Stream& s, std::uint64_t seed, std::size_t maxPiece) {
  Log log;
  auto t = NewTap({std::make_shared<Recorder>("A", log)});
  auto c = t->NewConn(s.dest);
  auto up = seed ? gametraffic::RandomChunks(s.clientToServer, seed, maxPiece)
                 : std::vector<base::ByteSpan>{s.clientToServer};
  auto down = seed ? gametraffic::RandomChunks(s.serverToClient, seed + 1, maxPiece)
                   : std::vector<base::ByteSpan>{s.serverToClient};
  // Each direction in its own order, as the tee's two pumps deliver them.
  for (auto p : up) EXPECT_TRUE(c->ClientToServer().Write(p));
  for (auto p : down) EXPECT_TRUE(c->ServerToClient().Write(p));
  c->Close();
  std::vector<std::pair<ConnInfo, std::vector<PacketNode>>> out;
  for (;;) {
    auto seen = log.WaitFor(out.size() + 1);
    if (seen.back().closed) {
      for (const auto& e : seen) {
        if (!e.closed) out.emplace_back(e.conn, e.nodes);
      }
      return out;
    }
  }
}

TEST(TapScenario, RandomChunkingGivesTheSameEvents) {
  for (const auto& s : {gametraffic::LoginScenario(), gametraffic::ChannelScenario()}) {
    const auto whole = replay(s, 0, 0);
    ASSERT_GT(whole.size(), 2u);
    for (std::uint64_t seed : {1, 2, 3, 4}) {
      for (std::size_t maxPiece : {1, 7, 64}) {
        EXPECT_EQ(replay(s, seed, maxPiece), whole) << s.dest << " seed " << seed << " max " << maxPiece;
      }
    }
  }
}

TEST(TapScenario, ChannelStreamShape) {
  const auto events = replay(gametraffic::ChannelScenario(), 0, 0);
  std::vector<std::uint32_t> opcodes;
  for (const auto& [conn, nodes] : events) {
    EXPECT_EQ(conn, (ConnInfo{1, "10.20.30.41:11020"}));
    opcodes.push_back(nodes[0].Opcode);
  }
  // Client frames first (written first), the empty frame and the frame that
  // is not a message give nothing.
  EXPECT_EQ(opcodes, (std::vector<std::uint32_t>{0xF2A1, 0x526C, 20003, 21001, 0x9A99, 21004, 21300,
                                                 30002, 31014, 30002, 21500, 21005, 21301, 41000,
                                                 41000, 41000}));
  // The server stream's seed was dropped.
  EXPECT_EQ(events[2].second[0].SourceFrameRange.Start, 4u);
  EXPECT_EQ(events[2].second[0].HeaderFormat, HeaderVarInt);
}


// The game side of a relayed connection: what the tee writes is what the
// game client gets.
class fakeGameSide : public base::ReadWriteCloser {
 public:
  base::Result<std::size_t> Read(std::span<std::uint8_t>) override { return base::Fail(base::ErrEOF); }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
    std::lock_guard lk(mu_);
    got_.insert(got_.end(), p.begin(), p.end());
    return p.size();
  }
  base::Status Close() override { return {}; }
  Bytes Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  Bytes got_;
};

TEST(TapThroughTee, FullQueueDetachesTheObserverAndRelayingGoesOn) {
  test::ScopedLogCapture sink;
  Log log;
  auto gate = std::make_shared<Gate>();
  auto t = NewTap({gate, std::make_shared<Recorder>("A", log)});
  fakeGameSide game;
  auto relayed = tap::Tee(game, t->NewConn("10.1.2.3:11020"), "10.1.2.3:11020");

  // Hold the dispatch task, then send far more frames than the event queue
  // and the tee's chunk queue together can hold.
  Bytes want;
  const std::size_t frames = eventBacklog + tap::chunkBacklog + 100;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const Bytes f = frameOf(i);
    auto w = relayed->Write(f);
    ASSERT_TRUE(w);
    ASSERT_EQ(*w, f.size());
    want.insert(want.end(), f.begin(), f.end());
    if (i == 0) gate->WaitEntered();
  }
  // Every byte reached the game client unchanged, and the observer was
  // detached on the way.
  EXPECT_EQ(game.Got(), want);
  auto lines = sink->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "tap 10.1.2.3:11020: killed: observer backlog full (tunnel unaffected)");

  gate->Open();
  ASSERT_TRUE(relayed->Close());
  // The handlers still hear of the end, after every batch of the connection
  // that made it in, in stream order.
  std::vector<Seen> seen;
  for (std::size_t n = 1;;) {
    seen = log.WaitFor(n);
    ASSERT_GE(seen.size(), n) << "no close event";
    if (seen.back().closed) break;
    n = seen.size() + 1;
  }
  ASSERT_GT(seen.size(), eventBacklog);
  ASSERT_LT(seen.size(), frames + 1);
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i].nodes[0].Opcode, i);
  t.reset();
}

}  // namespace
}  // namespace tarvosel::mabimsg
