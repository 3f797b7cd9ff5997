// The tunnel client against the independent Go relay peer on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/format.h"
#include "internal/base/tcp.h"
#include "internal/noisetun/keys.h"
#include "internal/relay/dial.h"
#include "internal/relay/holder.h"
#include "internal/relay/run.h"
#include "internal/relay/testecho.h"
#include "internal/tunnel/dest.h"
#include "internal/tunnel/settings.h"
#include "tests/relaypeer/harness.h"

namespace tarvosel::relay {
namespace {

using namespace std::chrono_literals;

struct Peer {
  std::unique_ptr<relaypeer::Server> server;
  Config cfg;
};

// Starts the peer and makes a client key; skips when the Go peer is absent.
std::optional<Peer> StartPeer(const relaypeer::Options& opts) {
  auto srv = relaypeer::Server::Start(opts);
  if (!srv) return std::nullopt;
  auto kp = noisetun::GenerateKeypair();
  EXPECT_TRUE(kp);
  Peer p;
  p.cfg.RelayAddr = (*srv)->AddrText();
  p.cfg.PrivateKey = noisetun::EncodeKey(kp->Private);
  p.cfg.ServerPubkey = (*srv)->PublicKeyText();
  p.server = std::move(*srv);
  return p;
}

#define START_PEER_OR_SKIP(var, ...)                                          \
  auto var##_opt = StartPeer(__VA_ARGS__);                                    \
  if (!var##_opt) GTEST_SKIP() << "the Go relay peer is not built or will not start"; \
  Peer& var = *var##_opt

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Add(base::ByteSpan b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string Hex() {
    unsigned char d[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += base::Sprintf("%02x", d[i]);
    return s;
  }

 private:
  EVP_MD_CTX* ctx_;
};

base::Bytes RandomData(std::size_t n, std::uint64_t seed) {
  base::Bytes b(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) base::StoreLE64(&b[i], rng());
  return b;
}

// Sends data through one stream to the echo server and reads it back,
// comparing digests. Returns false on any failure.
void EchoThrough(sessionHolder& h, const std::string& dest, const base::Bytes& data,
                 std::size_t chunk = 32768) {
  auto st = h.openStream();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(tunnel::WriteDest(**st, dest));
  Sha256 sent;
  sent.Add(data);
  std::atomic<bool> writeOk{true};
  std::thread w([&] {
    for (std::size_t off = 0; off < data.size(); off += chunk) {
      auto n = std::min(chunk, data.size() - off);
      if (!(*st)->Write(base::ByteSpan(data).subspan(off, n))) {
        writeOk = false;
        return;
      }
    }
  });
  Sha256 got;
  base::Bytes buf(65536);
  std::size_t total = 0;
  while (total < data.size()) {
    auto n = (*st)->Read(buf);
    if (!n) {
      ADD_FAILURE() << "read after " << total << " bytes: " << n.error().Message();
      break;
    }
    got.Add(base::ByteSpan(buf).first(*n));
    total += *n;
  }
  w.join();
  EXPECT_TRUE(writeOk.load());
  EXPECT_EQ(total, data.size());
  EXPECT_EQ(got.Hex(), sent.Hex());
  EXPECT_TRUE((*st)->Close());
}

TEST(TunnelE2E, CaptureList) {
  START_PEER_OR_SKIP(peer, {.capture = "127.0.0.0/8,192.0.2.7 # game,  ,10.1.2.3/8"});
  tunnel::Stats stats;
  sessionHolder h(peer.cfg, stats, DialTunnel);
  auto ps = h.fetchCapturePrefixes();
  ASSERT_TRUE(ps) << ps.error().Message();
  std::vector<std::string> got;
  for (const auto& p : *ps) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.0/8", "192.0.2.7/32", "10.1.2.3/8"}));
  // Fetched again over the same session.
  EXPECT_TRUE(h.fetchCapturePrefixes());
  EXPECT_TRUE(peer.server->WaitForLog("kcp session conv=", 1s));

  START_PEER_OR_SKIP(refusing, {.reply = "ERR   closed for maintenance "});
  sessionHolder h2(refusing.cfg, stats, DialTunnel);
  auto r = h2.fetchCapturePrefixes();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "fetch capture list: server rejected capture-list request: \"closed for maintenance\"");
}

TEST(TunnelE2E, DialErrors) {
  Config cfg;
  cfg.RelayAddr = "127.0.0.1:9";
  cfg.PrivateKey = "not a key";
  cfg.ServerPubkey = noisetun::EncodeKey(noisetun::Key{});
  auto r = DialTunnel(cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("parse private-key: ")) << r.error().Message();
  auto kp = noisetun::GenerateKeypair();
  cfg.PrivateKey = noisetun::EncodeKey(kp->Private);
  cfg.ServerPubkey = "";
  r = DialTunnel(cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("parse server-pubkey: ")) << r.error().Message();
}

TEST(TunnelE2E, PickRelayAddr) {
  auto v4 = base::SockAddr{base::IpAddr::V4(192, 0, 2, 1), 7000};
  auto v6 = *base::ParseSockAddr("[2001:db8::1]:7000");
  EXPECT_EQ(*pickRelayAddr("relay:7000", {v6, v4}), v4);
  EXPECT_EQ(*pickRelayAddr("relay:7000", {v6}), v6);
  EXPECT_EQ(*pickRelayAddr("[2001:db8::1]:7000", {v4, v6}), v6);
}

class TunnelTransfer : public ::testing::TestWithParam<double> {};

TEST_P(TunnelTransfer, SixtyFourMiBBothWaysBitExact) {
  START_PEER_OR_SKIP(peer, {.drop = GetParam()});
  auto echo = test::EchoServer::Start();
  ASSERT_TRUE(echo);
  tunnel::Stats stats;
  sessionHolder h(peer.cfg, stats, DialTunnel);
  auto data = RandomData(64u << 20, 42);
  EchoThrough(h, echo->Addr(), data);
}

INSTANTIATE_TEST_SUITE_P(Loss, TunnelTransfer, ::testing::Values(0.0, 0.05),
                         [](const auto& p) { return p.param == 0 ? "NoLoss" : "FivePercentLoss"; });

TEST(TunnelE2E, HundredConcurrentStreams) {
  START_PEER_OR_SKIP(peer, {});
  auto echo = test::EchoServer::Start();
  ASSERT_TRUE(echo);
  tunnel::Stats stats;
  sessionHolder h(peer.cfg, stats, DialTunnel);
  std::vector<std::thread> ts;
  for (int i = 0; i < 100; ++i) {
    ts.emplace_back([&, i] { EchoThrough(h, echo->Addr(), RandomData(200000, i), 7000); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ((*h.get())->NumStreams(), 0u);
}

TEST(TunnelE2E, RecoversAfterRelayRestart) {
  START_PEER_OR_SKIP(peer, {});
  auto echo = test::EchoServer::Start();
  ASSERT_TRUE(echo);
  // The keep-alive runs 50 times faster than in the product so the test
  // sees the silent session closed within about a second.
  smux::Config mux = tunnel::MuxConfig();
  mux.KeepAliveInterval = 200ms;
  mux.KeepAliveTimeout = 600ms;
  tunnel::Stats stats;
  sessionHolder h(peer.cfg, stats, [mux](const Config& c) { return DialTunnelWith(c, mux); });
  EchoThrough(h, echo->Addr(), RandomData(100000, 1));
  auto first = h.get();
  ASSERT_TRUE(first);

  ASSERT_TRUE(peer.server->Restart());
  // The new relay process knows nothing of our session and stays silent.
  for (int i = 0; i < 300 && !(*first)->IsClosed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*first)->IsClosed());

  EchoThrough(h, echo->Addr(), RandomData(100000, 2));
  auto second = h.get();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
}

// A relay that keeps its session alive but never reads a game stream: the
// game client sends more than the stream's window (2 MiB), gives up and
// closes. The connection, its tasks and the stream are freed all the same,
// while the session lives on.
TEST(TunnelE2E, GameCloseFreesTheConnectionBehindAStalledRelay) {
  START_PEER_OR_SKIP(peer, {.extraArgs = {"-stall"}});
  tunnel::Stats stats;
  auto h = std::make_shared<sessionHolder>(peer.cfg, stats, DialTunnel);
  auto ln = base::TcpListener::Listen({base::IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(ln) << ln.error().Message();
  auto game = base::TcpConn::Dial((*ln)->Addr());
  ASSERT_TRUE(game) << game.error().Message();
  auto accepted = (*ln)->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  std::unique_ptr<base::ReadWriteCloser> conn = std::move(*accepted);
  auto carried = std::async(std::launch::async, [h, c = std::move(conn)]() mutable {
    carry(h, std::move(c), "127.0.0.1:9");
  });
  ASSERT_TRUE(peer.server->WaitForLog("stalled", 10s));

  ASSERT_TRUE((*game)->SetWriteDeadline(std::chrono::steady_clock::now() + 2s));
  // Half a MiB more than the stream's window: the game's close sits behind
  // bytes that neither the stream nor the socket buffers take, and reaches
  // us only because the proxy reads ahead of the stalled relay.
  (void)(*game)->Write(RandomData((2 << 20) + (512 << 10), 7));
  (void)(*game)->Close();
  game->reset();

  bool freed = carried.wait_for(20s) == std::future_status::ready;
  auto upAtEnd = stats.Snapshot().Up;
  if (!freed) {  // unstick it, so the failure is reported rather than hung
    if (auto s = h->get()) (void)(*s)->Close();
  }
  carried.wait();
  ASSERT_TRUE(freed) << "the connection outlived its game client; " << upAtEnd
                     << " bytes taken from it";
  EXPECT_EQ(stats.Snapshot().Active, 0);
  auto s = h->get();
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->IsClosed()) << "the session itself stays";
  EXPECT_EQ((*s)->NumStreams(), 0u);
}


std::size_t countEntries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Many game clients behind a relay that takes nothing: each sends 1 MiB,
// gives up after 2 s and closes, most with their close behind bytes still in
// the socket buffers. Past the relay's session budget (4 MiB) it takes
// nothing of the whole session, so close frames cannot leave either; each
// connection is freed once its close has waited its limit, and an open that
// waits as long replaces the session, on which the connections still
// opening try again. What stays is at most the one connection whose bytes
// stand in the session's transport write; it goes with the session.
TEST(TunnelE2E, ManyGameClosesBehindAStalledRelayFreeTheirConnections) {
  constexpr int kClients = 200;
  START_PEER_OR_SKIP(peer, {.extraArgs = {"-stall"}});
  tunnel::Stats stats;
  // The open and close limit is 10 s here instead of 30 s. How many
  // sessions in turn stall before every connection has been carried depends
  // on how the machine schedules the 200 of them; at 30 s each, a run on a
  // loaded machine still had 9 connections waiting for theirs at 85 s.
  auto dial = [](const Config& cfg) {
    auto s = DialTunnel(cfg);
    if (s) (*s)->SetOpenCloseTimeoutForTest(10s);
    return s;
  };
  auto h = std::make_shared<sessionHolder>(peer.cfg, stats, dial);
  ASSERT_TRUE(h->get());
  auto ln = base::TcpListener::Listen({base::IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(ln) << ln.error().Message();
  const auto threadsBefore = countEntries("/proc/self/task");
  const auto fdsBefore = countEntries("/proc/self/fd");

  std::vector<std::future<void>> carried, clients;
  for (int i = 0; i < kClients; ++i) {
    auto game = base::TcpConn::Dial((*ln)->Addr());
    ASSERT_TRUE(game) << game.error().Message();
    auto accepted = (*ln)->Accept();
    ASSERT_TRUE(accepted) << accepted.error().Message();
    std::unique_ptr<base::ReadWriteCloser> conn = std::move(*accepted);
    carried.push_back(std::async(std::launch::async, [h, c = std::move(conn)]() mutable {
      carry(h, std::move(c), "127.0.0.1:9");
    }));
    clients.push_back(std::async(std::launch::async, [g = std::move(*game), i]() mutable {
      (void)g->SetWriteDeadline(std::chrono::steady_clock::now() + 2s);
      (void)g->Write(RandomData(1 << 20, 100 + i));
      (void)g->Close();
    }));
  }
  for (auto& c : clients) c.wait();
  clients.clear();  // the game clients' own sockets

  auto left = [&] {
    int n = 0;
    for (auto& c : carried) n += c.wait_for(0s) != std::future_status::ready;
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + 85s;
  while (left() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  const int stayed = left();
  const auto upAtEnd = stats.Snapshot().Up;
  if (auto s = h->get(); s) (void)(*s)->Close();  // as its replacement does
  for (auto& c : carried) c.wait();
  carried.clear();
  EXPECT_LE(stayed, 1) << "connections outlived their game clients; " << upAtEnd
                       << " bytes taken from them";
  EXPECT_EQ(upAtEnd, std::int64_t{kClients} << 20) << "every game byte was read";
  EXPECT_EQ(stats.Snapshot().Active, 0);
  h.reset();
  EXPECT_LE(countEntries("/proc/self/task"), threadsBefore);
  EXPECT_LE(countEntries("/proc/self/fd"), fdsBefore);
}

}  // namespace
}  // namespace tarvosel::relay
