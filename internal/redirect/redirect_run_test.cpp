// Run with real loopback sockets and a fake diversion handle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/log.h"
#include "internal/base/thread.h"
#include "internal/redirect/fake_handle.h"
#include "internal/redirect/redirect.h"
#include "tests/support/log_capture.h"

namespace tarvosel::redirect {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The port the proxy logs it listens on, once it has; 0 if it never does.
std::uint16_t proxyPort(const test::LogCapture& log) {
  constexpr std::string_view kOn = "proxy on :";
  auto at = log.WaitFor(kOn, test::LogMatch::Part, 0, std::chrono::seconds(5));
  if (!at) return 0;
  const std::string line = log.At(*at);
  return static_cast<std::uint16_t>(std::stoi(line.substr(line.find(kOn) + kOn.size())));
}

// The connections a test's handler was given, by destination; each is
// closed at once.
struct handledConns {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::SockAddr> dests;
  ConnHandler handler() {
    return [this](std::unique_ptr<base::TcpConn> c, base::SockAddr dest) {
      (void)c->Close();
      std::lock_guard lk(mu);
      dests.push_back(dest);
      cv.notify_all();
    };
  }
  // Waits (real time, bounded by the test's own timeout) for the first.
  std::vector<base::SockAddr> waitFirst() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !dests.empty(); });
    return dests;
  }
};

// A client socket bound to 127.0.0.1 on a port known before it connects,
// so the test can show the capture loop the client's SYN first.
struct boundClient {
  int fd = -1;
  std::uint16_t port = 0;
  boundClient() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  bool connectTo(std::uint16_t p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // True when the peer closed the connection (read gives 0 or an error).
  bool closedByPeer() {
    char b;
    return ::recv(fd, &b, 1, 0) <= 0;
  }
  ~boundClient() { ::close(fd); }
};

Bytes syn(std::array<std::uint8_t, 4> src, std::uint16_t sport, std::array<std::uint8_t, 4> dst,
          std::uint16_t dport) {
  Bytes p(40);
  p[0] = 0x45;
  base::StoreBE16(p.data() + 2, 40);
  p[9] = 6;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  base::StoreBE16(p.data() + 20, sport);
  base::StoreBE16(p.data() + 22, dport);
  p[32] = 0x50;
  p[33] = 0x02;
  return p;
}

TEST(RedirectRunTest, DivertedConnectionReachesHandlerOthersAreClosed) {
  fakeHandle handle;
  runDeps deps;
  deps.open = [&](std::string_view) -> base::Result<std::unique_ptr<windivert::Handle>> {
    return std::unique_ptr<windivert::Handle>(std::make_unique<forwardingHandle>(handle));
  };
  deps.listenAddr = base::IpAddr::V4(127, 0, 0, 1);

  handledConns handled;
  Config cfg{{*base::IpPrefix::Parse("127.0.0.0/8")}, 0, handled.handler()};
  test::ScopedLogCapture log;

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Status> result;
  std::thread run([&, c = ctx] { result = runWith(c, cfg, deps); });
  const std::uint16_t port = proxyPort(*log);
  ASSERT_NE(port, 0) << "the system-chosen port is logged";

  // Not diverted: closed at once, never handled.
  boundClient direct;
  ASSERT_TRUE(direct.connectTo(port));
  EXPECT_TRUE(direct.closedByPeer());

  // Diverted: the capture loop saw its SYN to 127.0.0.1:8000 first.
  boundClient diverted;
  handle.deliver(syn({127, 0, 0, 1}, diverted.port, {127, 0, 0, 1}, 8000));
  handle.waitSent(1);
  ASSERT_TRUE(diverted.connectTo(port));
  auto got = handled.waitFirst();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].String(), "127.0.0.1:8000");

  cancel();
  run.join();
  log.Restore();
  ASSERT_TRUE(result.has_value());
  if (!result->has_value()) {
    EXPECT_TRUE(result->error().Is(base::ErrCanceled));
  }
  EXPECT_EQ(handle.closes(), 1);
  EXPECT_GE(handle.shutdowns(), 1);
}

// A system out of threads turns away the one connection whose task cannot
// start, with a log line; the loop, and the program, go on.
TEST(RedirectRunTest, ConnectionWhoseTaskCannotStartIsRefusedAlone) {
  auto ln = base::TcpListener::Listen({base::IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(ln.has_value());
  natTable table;
  handledConns handled;
  ConnHandler handler = handled.handler();
  test::ScopedLogCapture log;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread loop([&, c = ctx] {
    (void)acceptLoop(c, **ln, table, handler, base::SystemClock());
  });

  boundClient refused, carried;
  table.put({127, 0, 0, 1}, refused.port, 8000);
  table.put({127, 0, 0, 1}, carried.port, 8001);
  base::RefuseThreadStartsForTest(1);
  ASSERT_TRUE(refused.connectTo((*ln)->Addr().port));
  EXPECT_TRUE(refused.closedByPeer());
  ASSERT_TRUE(carried.connectTo((*ln)->Addr().port));
  EXPECT_EQ(handled.waitFirst()[0].String(), "127.0.0.1:8001");
  cancel();
  (void)(*ln)->Close();
  loop.join();
  log.Restore();
  base::RefuseThreadStartsForTest(0);
  EXPECT_TRUE(log->Has("redirect: connection to 127.0.0.1:8000 refused: start thread: ",
                       test::LogMatch::Part));
}

TEST(RedirectRunTest, PortInUseFailsBeforeOpening) {
  auto taken = base::TcpListener::Listen({base::IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(taken.has_value());
  int opens = 0;
  runDeps deps;
  deps.open = [&](std::string_view) -> base::Result<std::unique_ptr<windivert::Handle>> {
    ++opens;
    return base::Fail(base::Errorf("unused"));
  };
  deps.listenAddr = base::IpAddr::V4(127, 0, 0, 1);
  Config cfg{{*base::IpPrefix::Parse("10.0.0.0/8")}, (*taken)->Addr().port,
             [](std::unique_ptr<base::TcpConn>, base::SockAddr) {}};
  auto st = runWith(base::Context::Background(), cfg, deps);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("listen proxy: ")) << st.error().Message();
  EXPECT_EQ(opens, 0);
}

}  // namespace
}  // namespace tarvosel::redirect
