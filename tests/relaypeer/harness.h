// Test support: the Go relay peer (relaypeer-server) as a child process on
// loopback, for end-to-end tests of the tunnel layers.
//
//   auto srv = relaypeer::Server::Start({.capture = "127.0.0.0/8"});
//   if (!srv) GTEST_SKIP() << srv.error().Message();   // Go peer not built
//   ... dial (*srv)->Addr() with (*srv)->PublicKey() ...
//   EXPECT_TRUE((*srv)->WaitForLog("handshake ok", std::chrono::seconds(5)));
//
// Each Start draws a fresh server key (relaypeer-server -genkey), writes the
// private key to a 0600 file in a private temporary folder (it never goes on
// a command line), starts the server on 127.0.0.1 with a free port and
// returns once the server has logged that it listens. Everything the server
// writes (stdout and stderr, every run) collects in one log, readable with
// Log() and awaitable with WaitForLog(). Stop() ends the server (SIGTERM,
// then SIGKILL after 2 s); Restart() starts it again on the same port with
// the same key and options; the destructor kills it and removes the folder.
//
// The binaries are built by the CMake target "relaypeer" (Go, Debian's
// packages, GOPATH mode) into <build>/relaypeer/; linking this library makes
// a test depend on that target. Linux only.
//
// Server log lines worth waiting for:
//   "refrelay listening on ADDR pub=KEY"
//   "handshake ok from ADDR client=KEY"   (KEY: the client's static public key)
//   "echo N bytes from ADDR"              (with Options::echo)
//   "kcp session conv=N from ADDR", "capture list served", "stream N to DEST"
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/noisetun/keys.h"

namespace tarvosel::relaypeer {

// Full path of a relay peer program: "relaypeer-server", "relaypeer-client"
// or "relaypeer-vector".
std::string BinaryPath(std::string_view name);

// Runs a program to completion and returns its standard output; an error when
// it cannot start or exits non-zero (with what it wrote to standard error).
base::Result<std::string> RunProgram(const std::vector<std::string>& argv);

struct Options {
  // -capture: comma-separated capture entries (empty: the server's default,
  // "127.0.0.0/8").
  std::string capture;
  // -reply: the raw first line of the control answer instead of the OK line.
  std::optional<std::string> reply;
  // -drop: random datagram loss each way, 0 to 1.
  double drop = 0;
  // -echo: no KCP; every opened datagram is sealed back to its sender.
  bool echo = false;
  // REFRELAY_HS_PAYLOAD: a payload for handshake message 2.
  std::string handshakePayload;
  // Further arguments, passed last.
  std::vector<std::string> extraArgs;
};

class Server {
 public:
  // Fails (with a message naming the cause) when the binaries are missing or
  // the server does not come up within 10 s.
  static base::Result<std::unique_ptr<Server>> Start(const Options& opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const base::SockAddr& Addr() const { return addr_; }
  std::string AddrText() const { return addr_.String(); }
  const noisetun::Key& PublicKey() const { return pub_; }
  const std::string& PublicKeyText() const { return pubText_; }

  bool Running() const { return pid_ > 0; }
  int Pid() const { return pid_; }
  // Ends the server; idempotent.
  base::Status Stop();
  // Stops it if it runs, then starts it again on the same port.
  base::Status Restart();

  // Everything the server has written so far, over all its runs.
  std::string Log() const;
  // True once needle appears in the log (searching all of it).
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) const;

 private:
  Server() = default;
  base::Status spawn(std::uint16_t port);

  Options opts_;
  std::string dir_;
  std::string keyPath_;
  std::string logPath_;
  int pid_ = -1;
  base::SockAddr addr_;
  noisetun::Key pub_{};
  std::string pubText_;
};

}  // namespace tarvosel::relaypeer
