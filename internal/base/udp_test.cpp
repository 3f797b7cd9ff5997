#include "internal/base/udp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace tarvosel::base {
namespace {

using namespace std::chrono_literals;

// Reads that wait for a datagram get a deadline: a datagram lost on a loaded
// machine must fail the test, not hang it.
constexpr auto kWait = 10s;
SteadyTime waitLimit() { return std::chrono::steady_clock::now() + kWait; }

TEST(UdpSocket, RoundTripOnLoopback) {
  auto a = UdpSocket::Open(UdpSocket::Family::kIPv4Only);
  auto b = UdpSocket::Open(UdpSocket::Family::kIPv4Only, 0, true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*b)->SetReadDeadline(waitLimit()));
  SockAddr to{IpAddr::V4(127, 0, 0, 1), (*b)->LocalAddr().port};
  std::uint8_t msg[] = {1, 2, 3};
  ASSERT_EQ(*(*a)->WriteTo(msg, to), 3u);
  std::uint8_t buf[2];
  SockAddr from;
  auto n = (*b)->ReadFrom(buf, &from);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);  // cut to the buffer
  EXPECT_EQ(from.port, (*a)->LocalAddr().port);
  EXPECT_EQ(from.ip.String(), "127.0.0.1");
}

// More datagrams than one system call takes, in runs of equal sizes (which
// the kernel may send as one offloaded message) and of varying sizes: all
// arrive as the same datagrams, in order, each cut to its own buffer, with
// the sender's address.
TEST(UdpSocket, BatchesKeepOrderSizesAndSenders) {
  auto a = UdpSocket::Open(UdpSocket::Family::kDualStack);
  auto b = UdpSocket::Open(UdpSocket::Family::kIPv4Only, 0, true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*b)->SetReadBuffer(1 << 20));
  ASSERT_TRUE((*b)->SetReadDeadline(waitLimit()));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 40; ++i) sizes.push_back(32);
  sizes.push_back(7);  // a shorter last datagram of a run
  for (int i = 0; i < 3; ++i) sizes.push_back(0);
  for (int i = 0; i < 70; ++i) sizes.push_back(40);  // longer than the reader's buffers
  for (std::size_t i = 1; i < 40; ++i) sizes.push_back(i);
  const std::size_t kCount = sizes.size();
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::span<const std::uint8_t>> views;
  for (std::size_t i = 0; i < kCount; ++i) {
    sent.emplace_back(sizes[i], static_cast<std::uint8_t>(i));
  }
  for (const auto& d : sent) views.emplace_back(d);
  ASSERT_TRUE((*a)->WriteBatch(views, {IpAddr::V4(127, 0, 0, 1), (*b)->LocalAddr().port}));

  std::vector<std::vector<std::uint8_t>> bufs(kCount, std::vector<std::uint8_t>(32));
  std::size_t got = 0;
  while (got < kCount) {
    std::vector<PacketConn::Datagram> d;
    for (std::size_t i = got; i < kCount; ++i) d.push_back({bufs[i]});
    auto n = (*b)->ReadBatch(d);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    ASSERT_GT(*n, 0u);
    for (std::size_t i = 0; i < *n; ++i) {
      const std::size_t k = got + i;
      ASSERT_EQ(d[i].len, std::min<std::size_t>(sent[k].size(), 32)) << k;
      EXPECT_TRUE(std::equal(sent[k].begin(), sent[k].begin() + static_cast<std::ptrdiff_t>(d[i].len),
                             bufs[k].begin())) << k;
      EXPECT_EQ(d[i].from.ip.String(), "127.0.0.1");
      EXPECT_EQ(d[i].from.port, (*a)->LocalAddr().port);
    }
    got += *n;
  }
}

TEST(UdpSocket, DualStackReportsIpv4PeersPlain) {
  auto a = UdpSocket::Open(UdpSocket::Family::kDualStack);
  auto b = UdpSocket::Open(UdpSocket::Family::kIPv4Only, 0, true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->SetReadDeadline(waitLimit()));
  ASSERT_TRUE((*b)->SetReadDeadline(waitLimit()));
  std::uint8_t msg[] = {9};
  ASSERT_TRUE((*a)->WriteTo(msg, {IpAddr::V4(127, 0, 0, 1), (*b)->LocalAddr().port}));
  SockAddr from;
  std::uint8_t buf[8];
  ASSERT_TRUE((*b)->ReadFrom(buf, &from));
  ASSERT_TRUE((*b)->WriteTo(msg, from));
  ASSERT_TRUE((*a)->ReadFrom(buf, &from));
  EXPECT_EQ(from.ip.String(), "127.0.0.1");
}

TEST(UdpSocket, ReadDeadlineTimesOut) {
  auto s = UdpSocket::Open(UdpSocket::Family::kIPv4Only);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->SetReadDeadline(std::chrono::steady_clock::now() + 20ms));
  std::uint8_t buf[8];
  auto r = (*s)->ReadFrom(buf, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  EXPECT_EQ(r.error().Message(), "i/o timeout");
}

TEST(UdpSocket, CloseWakesBlockedReader) {
  auto s = UdpSocket::Open(UdpSocket::Family::kIPv4Only);
  ASSERT_TRUE(s);
  std::thread t([&] {
    std::uint8_t buf[8];
    auto r = (*s)->ReadFrom(buf, nullptr);
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrClosed));
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE((*s)->Close());
  t.join();
}

}  // namespace
}  // namespace tarvosel::base

namespace tarvosel::base {
namespace {

using namespace std::chrono_literals;

// Sending to a port nobody listens on draws an ICMP port-unreachable; on
// Windows that used to surface as a failed read (WSAECONNRESET). The socket
// must shrug it off: the read waits out its deadline and later traffic flows.
TEST(UdpSocket, UnreachablePeerIsNotAReadError) {
  for (auto family : {UdpSocket::Family::kIPv4Only, UdpSocket::Family::kDualStack}) {
    auto a = UdpSocket::Open(family);
    ASSERT_TRUE(a);
    std::uint16_t dead_port;
    {
      auto gone = UdpSocket::Open(UdpSocket::Family::kIPv4Only, 0, true);
      ASSERT_TRUE(gone);
      dead_port = (*gone)->LocalAddr().port;
    }
    std::uint8_t msg[] = {7};
    ASSERT_TRUE((*a)->WriteTo(msg, {IpAddr::V4(127, 0, 0, 1), dead_port}));
    ASSERT_TRUE((*a)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms));
    std::uint8_t buf[4];
    auto r = (*a)->ReadFrom(buf, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();

    auto b = UdpSocket::Open(UdpSocket::Family::kIPv4Only, 0, true);
    ASSERT_TRUE(b);
    ASSERT_TRUE((*b)->WriteTo(msg, {IpAddr::V4(127, 0, 0, 1), (*a)->LocalAddr().port}));
    ASSERT_TRUE((*a)->SetReadDeadline(std::chrono::steady_clock::now() + 2s));
    auto n = (*a)->ReadFrom(buf, nullptr);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 1u);
  }
}

TEST(UdpSocket, PastDeadlineFailsAtOnceEvenWithDataWaiting) {
  auto a = UdpSocket::Open(UdpSocket::Family::kIPv4Only, 0, true);
  auto b = UdpSocket::Open(UdpSocket::Family::kIPv4Only);
  ASSERT_TRUE(a && b);
  std::uint8_t msg[] = {1};
  ASSERT_TRUE((*b)->WriteTo(msg, {IpAddr::V4(127, 0, 0, 1), (*a)->LocalAddr().port}));
  ASSERT_TRUE((*a)->SetReadDeadline(std::chrono::steady_clock::now() - 1ms));
  std::uint8_t buf[4];
  auto r = (*a)->ReadFrom(buf, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  // Clearing the deadline lets the waiting datagram through.
  ASSERT_TRUE((*a)->SetReadDeadline(std::nullopt));
  EXPECT_TRUE((*a)->ReadFrom(buf, nullptr));
}

TEST(UdpSocket, UseAfterCloseFailsClosed) {
  auto s = UdpSocket::Open(UdpSocket::Family::kDualStack);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Close());
  std::uint8_t buf[4] = {};
  auto r = (*s)->ReadFrom(buf, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed));
  auto w = (*s)->WriteTo(buf, {IpAddr::V4(127, 0, 0, 1), 9});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrClosed));
}

}  // namespace
}  // namespace tarvosel::base
