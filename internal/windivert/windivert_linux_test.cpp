// The TUN stand-in in a private network namespace: packets routed to a
// captured prefix come out of Recv as outbound, Shutdown ends a waiting
// Recv with 232, and Close takes the rules away again. Needs root and
// /dev/net/tun; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/windivert/iptool_linux.h"
#include "internal/windivert/windivert.h"

extern char** environ;

namespace tarvosel::windivert {
namespace {

bool ip(const std::vector<std::string>& args) { return RunIp(args).has_value(); }

// Starts a connect to 192.0.2.1:port without waiting; the errno of the
// attempt (EINPROGRESS when a route took it).
int startConnect(int fd, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

TEST(WindivertTunTest, CapturesShutsDownAndCleansUp) {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs root and /dev/net/tun";
  }
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
  ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ip({"link", "add", "tvw0", "type", "veth", "peer", "name", "tvw1"}));
  ASSERT_TRUE(ip({"addr", "add", "10.202.0.1/24", "dev", "tvw0"}));
  ASSERT_TRUE(ip({"link", "set", "tvw0", "up"}));

  auto opened = Open("outbound and !loopback and ip and tcp and (ip.DstAddr == 192.0.2.0/24)",
                     LayerNetwork, 0, 0);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  auto& h = **opened;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_EQ(startConnect(fd, 8000), EINPROGRESS);
  std::vector<std::uint8_t> buf(65575);
  Address a;
  auto n = h.Recv(buf, &a);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  std::span<const std::uint8_t> p(buf.data(), *n);
  ASSERT_TRUE(IsIPv4(p) && IsTCP(p) && ValidTCP(p));
  EXPECT_EQ(DstPort(p), 8000);
  EXPECT_EQ(p[16], 192);
  EXPECT_EQ(p[19], 1);
  EXPECT_TRUE(a.Outbound());
  ::close(fd);

  // A waiting Recv ends with 232 once the handle is shut down; so does Send.
  std::thread waiting([&] {
    std::vector<std::uint8_t> b(65575);
    Address aa;
    for (;;) {
      auto r = h.Recv(b, &aa);
      if (!r) {
        EXPECT_TRUE(HasErrorNumber(r.error(), ErrNoData)) << r.error().Message();
        return;
      }
    }
  });
  ASSERT_TRUE(h.Shutdown(ShutdownBoth).has_value());
  waiting.join();
  auto sent = h.Send(p, a);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(HasErrorNumber(sent.error(), ErrNoData));

  ASSERT_TRUE(h.Close().has_value());
  ASSERT_TRUE(h.Close().has_value());
  // The rule and the device are gone: nothing routes the prefix any more.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  EXPECT_EQ(startConnect(fd, 8000), ENETUNREACH);
  ::close(fd);
}

}  // namespace
}  // namespace tarvosel::windivert
