// The Noise tunnel layer against the Go relay peer (flynn/noise on the other
// end): handshake, sealed datagrams both ways, and the handshake bytes
// against the Go library for random keys.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "internal/base/random.h"
#include "internal/base/udp.h"
#include "internal/noisetun/client.h"
#include "internal/noisetun/handshake.h"
#include "internal/noisetun/peer.h"
#include "tests/relaypeer/harness.h"

namespace tarvosel {
namespace {

using namespace std::chrono_literals;
using base::Bytes;

// Lowercase, two digits per byte: the form compared against relaypeer-vector's output below.
std::string hex(base::ByteSpan b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Declares var##_r and var in the enclosing scope; a failed Start skips the test rather than
// failing it, and GTEST_SKIP returns from the test body.
#define START_OR_SKIP(var, opts)                                                   \
  auto var##_r = relaypeer::Server::Start(opts);                                   \
  if (!var##_r) GTEST_SKIP() << "relay peer unavailable: " << var##_r.error().Message(); \
  auto var = std::move(*var##_r)

base::Result<std::unique_ptr<base::PacketConn>> handshake(const relaypeer::Server& srv,
                                                          const noisetun::Keypair& kp) {
  auto sock = base::UdpSocket::Open(base::UdpSocket::Family::kIPv4Only);
  if (!sock) return base::Fail(sock.error());
  auto conn = noisetun::Client(*sock, srv.Addr(), kp, srv.PublicKey());
  // The socket is closed here only when the handshake fails.
  if (!conn) (void)(*sock)->Close();
  return conn;
}

TEST(NoisetunE2E, HandshakeAndSealedEchoWithTheGoPeer) {
  relaypeer::Options o;
  o.echo = true;
  o.handshakePayload = "welcome";  // a payload in message 2 is accepted and ignored
  START_OR_SKIP(srv, o);
  auto kp = noisetun::GenerateKeypair();
  ASSERT_TRUE(kp);
  auto conn = handshake(*srv, *kp);
  ASSERT_TRUE(conn) << conn.error().Message() << "\n" << srv->Log();
  // The peer knows who we are.
  EXPECT_TRUE(srv->WaitForLog("client=" + noisetun::EncodeKey(kp->Public), 5s)) << srv->Log();

  // An ordinary message, an empty datagram and 1322 bytes; the 2048-byte buffer holds the largest
  // echo.
  for (const std::string& msg : std::vector<std::string>{"hello through the tunnel", "", std::string(1322, 'x')}) {
    ASSERT_TRUE((*conn)->WriteTo(base::ToBytes(msg), srv->Addr()));
    // The deadline makes a lost echo fail the test instead of hanging it.
    ASSERT_TRUE((*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 5s));
    Bytes buf(2048);
    base::SockAddr from;
    auto n = (*conn)->ReadFrom(buf, &from);
    ASSERT_TRUE(n) << n.error().Message() << "\n" << srv->Log();
    EXPECT_EQ(base::ToString(std::span(buf.data(), *n)), msg);
    EXPECT_EQ(from, srv->Addr());
  }
  EXPECT_TRUE((*conn)->Close());
}

TEST(NoisetunE2E, HandshakeWithTheKcpServerAndAfterRestart) {
  START_OR_SKIP(srv, relaypeer::Options{});
  auto kp = noisetun::GenerateKeypair();
  ASSERT_TRUE(kp);
  {
    auto conn = handshake(*srv, *kp);
    ASSERT_TRUE(conn) << conn.error().Message() << "\n" << srv->Log();
    (void)(*conn)->Close();
  }
  // Restart reuses the port, so the address must match, and a second handshake with the same
  // client key must succeed against the new process.
  const auto addr = srv->Addr();
  ASSERT_TRUE(srv->Restart());
  EXPECT_EQ(srv->Addr(), addr);
  auto conn = handshake(*srv, *kp);
  ASSERT_TRUE(conn) << conn.error().Message() << "\n" << srv->Log();
  ASSERT_TRUE(srv->Stop());
  EXPECT_FALSE(srv->Running());
}

TEST(NoisetunE2E, WrongServerKeyTimesOut) {
  // The peer cannot read message 1 made for another key and stays silent, so
  // the handshake runs its full five seconds.
  START_OR_SKIP(srv, relaypeer::Options{});
  auto kp = noisetun::GenerateKeypair();
  auto other = noisetun::GenerateKeypair();
  ASSERT_TRUE(kp && other);
  auto sock = base::UdpSocket::Open(base::UdpSocket::Family::kIPv4Only);
  ASSERT_TRUE(sock);
  // The handshake is timed: with the peer silent it should give up at about 5 s, so anything
  // outside 4.9 to 6.5 s fails.
  const auto t0 = std::chrono::steady_clock::now();
  auto conn = noisetun::Client(*sock, srv->Addr(), *kp, other->Public);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::ErrTimeout)) << conn.error().Message();
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6500ms);
  ASSERT_NE(*sock, nullptr);  // still ours
  EXPECT_TRUE((*sock)->Close());
}

// Handshake bytes for random keys, against the Go Noise library.
TEST(NoisetunE2E, HandshakeBytesMatchGoForRandomKeys) {
  // Each round passes four random keys: keys[0] and keys[2] become the client's and server's
  // static key pairs, keys[1] goes to initiatorState, and the fourth goes only to the program.
  const std::string vec = relaypeer::BinaryPath("relaypeer-vector");
  for (int round = 0; round < 5; ++round) {
    noisetun::Key keys[4];
    for (auto& k : keys) ASSERT_TRUE(base::RandomBytes(k));
    auto out = relaypeer::RunProgram({vec, hex(keys[0]), hex(keys[1]), hex(keys[2]), hex(keys[3])});
    // Skips when relaypeer-vector is missing or fails to run.
    if (!out) GTEST_SKIP() << out.error().Message();
    std::map<std::string, std::string> got;
    std::istringstream in(*out);
    std::string name, value;
    while (in >> name >> value) got[name] = value;

    auto cs = noisetun::KeypairFromPrivate(keys[0]);
    auto ss = noisetun::KeypairFromPrivate(keys[2]);
    ASSERT_TRUE(cs && ss);
    auto hs = noisetun::initiatorState(*cs, ss->Public, keys[1]);
    ASSERT_TRUE(hs);
    // The expected msg1 includes the leading type byte, so m1 starts with it and WriteMessage1
    // writes after it.
    Bytes m1{noisetun::typeHandshakeInit};
    ASSERT_TRUE(hs->WriteMessage1(m1, {}));
    EXPECT_EQ(hex(m1), got["msg1"]);

    Bytes m2;
    // Starting at 2 skips the first byte's two hex digits; i + 1 < size stops before a lone
    // trailing digit.
    for (std::size_t i = 2; i + 1 < got["msg2"].size(); i += 2) {
      m2.push_back(static_cast<std::uint8_t>(std::stoi(got["msg2"].substr(i, 2), nullptr, 16)));
    }
    auto res = hs->ReadMessage2(m2);
    ASSERT_TRUE(res) << res.error().Message();
    // "hi" is the payload the Go side put in message 2.
    EXPECT_EQ(base::ToString(res->payload), "hi");
    auto peer = noisetun::newPeer(std::move(res->cs1), std::move(res->cs2), ss->Public, "");
    // The first datagram sealed after the handshake must equal Go's byte for byte, which checks
    // both derived cipher states.
    auto c0 = peer->seal(base::ToBytes("ping"));
    ASSERT_TRUE(c0);
    EXPECT_EQ(hex(*c0), got["c0"]);
  }
}

}  // namespace
}  // namespace tarvosel
