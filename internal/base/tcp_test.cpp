/*
 * Exercises TCP over loopback: makePair builds a listener on a system-chosen port, a dialled
 * client and the accepted server end, and each test then checks data flow, half-close,
 * wake-on-close, read deadlines and refused dials.
 */
#include "internal/base/tcp.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvosel::base {
namespace {

SockAddr loopback(std::uint16_t port) { return SockAddr{IpAddr::V4(127, 0, 0, 1), port}; }

struct Pair {
  std::unique_ptr<TcpListener> ln;
  std::unique_ptr<TcpConn> client, server;
};

// Fatal on failure: callers wrap it in ASSERT_NO_FATAL_FAILURE so that a
// missing socket stops the test instead of being dereferenced.
void makePair(Pair& p) {
  // Port 0 lets the system choose, and Addr reports the real port for Dial.
  auto ln = TcpListener::Listen(loopback(0));
  ASSERT_TRUE(ln.has_value()) << ln.error().Message();
  p.ln = std::move(*ln);
  auto c = TcpConn::Dial(p.ln->Addr());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  p.client = std::move(*c);
  auto s = p.ln->Accept();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  p.server = std::move(*s);
}

TEST(TcpTest, BytesBothWaysAndAddresses) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(makePair(p));
  EXPECT_EQ(p.client->RemoteAddr(), p.ln->Addr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  // A writer that fails must fail the test, not leave the reader waiting.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ASSERT_TRUE(p.server->SetReadDeadline(limit).has_value());
  ASSERT_TRUE(p.client->SetReadDeadline(limit).has_value());
  std::vector<std::uint8_t> big(1 << 20);
  // A varying pattern, so lost or misplaced bytes change the comparison below.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // CloseWrite sends FIN after the whole 1 MiB, which is what ends the server's loop with ErrEOF.
  std::thread w([&] { ASSERT_TRUE(p.client->Write(big).has_value()); (void)p.client->CloseWrite(); });
  std::vector<std::uint8_t> got;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = p.server->Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
      break;
    }
    got.insert(got.end(), buf, buf + *n);
  }
  w.join();
  EXPECT_EQ(got, big);
  // The half-closed client still reads.
  ASSERT_TRUE(p.server->Write(std::span<const std::uint8_t>(big.data(), 5)).has_value());
  auto n = p.client->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 5u);
}

TEST(TcpTest, CloseWakesBlockedReadAndAccept) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(makePair(p));
  std::thread r([&] {
    std::uint8_t buf[16];
    auto n = p.server->Read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().Is(ErrClosed));
  });
  std::thread a([&] {
    auto c = p.ln->Accept();
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(ErrClosed));
  });
  // Gives both threads time to block; if one starts late it still sees the closed flag and returns
  // ErrClosed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(p.server->Close().has_value());
  EXPECT_TRUE(p.server->Close().has_value());  // idempotent
  EXPECT_TRUE(p.ln->Close().has_value());
  r.join();
  a.join();
  // The peer sees the end of the stream.
  std::uint8_t buf[16];
  // The server's Close shut the socket down both ways, so the client reads the FIN as EOF.
  auto n = p.client->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrEOF));
}

TEST(TcpTest, ReadDeadlineAndRefusedDial) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(makePair(p));
  // A deadline of now has already passed when Read waits, so the idle connection times out at
  // once.
  ASSERT_TRUE(p.server->SetReadDeadline(std::chrono::steady_clock::now()).has_value());
  std::uint8_t buf[4];
  auto n = p.server->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(IsTimeout(n.error()));
  auto port = p.ln->Addr().port;
  // Destroying the listener closes its socket, so nothing listens on the port and the dial is
  // refused.
  p.ln.reset();
  EXPECT_FALSE(TcpConn::Dial(loopback(port)).has_value());
}

}  // namespace
}  // namespace tarvosel::base
