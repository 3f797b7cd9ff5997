// tunnelcat against the Go relay peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/base/tcp.h"
#include "internal/noisetun/keys.h"
#include "internal/relay/dial.h"
#include "tests/relaypeer/harness.h"
#include "tools/tunnelcat/modes.h"

namespace tarvosel::tunnelcat {
namespace {

// Holds what each test needs: the running Go relay peer, a key file on disk, and a config matching
// both.
struct Setup {
  std::unique_ptr<relaypeer::Server> server;
  std::string keyPath;
  relay::Config cfg;
};

// Starts the peer and writes a fresh client private key, with a newline, to a temporary file with
// mode 0600. Returns nothing when the peer does not start, and the tests then skip.
std::optional<Setup> Start(const relaypeer::Options& opts) {
  auto srv = relaypeer::Server::Start(opts);
  if (!srv) return std::nullopt;
  Setup s;
  auto kp = noisetun::GenerateKeypair();
  s.cfg.RelayAddr = (*srv)->AddrText();
  s.cfg.PrivateKey = noisetun::EncodeKey(kp->Private);
  s.cfg.ServerPubkey = (*srv)->PublicKeyText();
  s.keyPath = ::testing::TempDir() + "tunnelcat_client_key";
  {
    std::ofstream(s.keyPath) << s.cfg.PrivateKey << "\n";
  }
  chmod(s.keyPath.c_str(), 0600);
  s.server = std::move(*srv);
  return s;
}

TEST(TunnelcatE2E, CaptureListPrintsPrefixes) {
  auto s = Start({.capture = "127.0.0.0/8,192.0.2.7 # game"});
  if (!s) GTEST_SKIP() << "the Go relay peer is not built or will not start";
  auto out = relaypeer::RunProgram({TUNNELCAT_BIN, "--relay", s->cfg.RelayAddr, "--server-pub",
                                    s->cfg.ServerPubkey, "--key-file", s->keyPath, "--capture-list"});
  ASSERT_TRUE(out) << out.error().Message();
  // The expected output lists the bare address as a /32 prefix, with the text after '#' gone.
  EXPECT_EQ(*out, "127.0.0.0/8\n192.0.2.7/32\n");

  auto refused = relaypeer::RunProgram({TUNNELCAT_BIN, "--relay", s->cfg.RelayAddr, "--server-pub",
                                        s->cfg.ServerPubkey, "--key-file", "/nonexistent/key",
                                        "--capture-list"});
  // A key file that cannot be opened must make the program fail.
  EXPECT_FALSE(refused);  // non-zero exit
}

TEST(TunnelcatE2E, DestCarriesBothWaysAndEndsWithTheStream) {
  auto s = Start({});
  if (!s) GTEST_SKIP() << "the Go relay peer is not built or will not start";
  // Answers one line and hangs up.
  auto l = base::TcpListener::Listen({base::IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(l);
  // Reads until a newline, answers "bye " plus that line, then closes the connection, which ends
  // the tunnel stream.
  std::thread srv([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    std::string got;
    std::uint8_t b[64];
    while (got.find('\n') == std::string::npos) {
      auto n = (*c)->Read(b);
      if (!n) return;
      got.append(reinterpret_cast<char*>(b), *n);
    }
    std::string reply = "bye " + got;
    (void)(*c)->Write({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()});
    (void)(*c)->Close();
  });

  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  tunnel::Stats stats;
  relay::sessionHolder h(s->cfg, stats, relay::DialTunnel);
  int code = -1;
  std::thread run([&] {
    // mayExit is false so that RunDest joins its uploader and returns to this thread instead of
    // ending the test process.
    code = RunDest(h, (*l)->Addr().String(), in[0], out[1], false);
    // Closing the write end lets the read loop below reach end of file.
    close(out[1]);
  });
  ASSERT_EQ(write(in[1], "hello\n", 6), 6);
  // The uploader's read then returns 0, so the join inside RunDest can finish.
  close(in[1]);  // end of input: sending stops, receiving goes on
  std::string got;
  char b[64];
  ssize_t n;
  while ((n = read(out[0], b, sizeof b)) > 0) got.append(b, static_cast<std::size_t>(n));
  run.join();
  srv.join();
  close(in[0]);
  close(out[0]);
  EXPECT_EQ(code, 0);
  // The reply arrives although the input ended first, because ending the input only stops sending.
  EXPECT_EQ(got, "bye hello\n");
}

}  // namespace
}  // namespace tarvosel::tunnelcat
