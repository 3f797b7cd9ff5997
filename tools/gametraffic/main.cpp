// gametraffic: writes synthetic game-traffic scenario streams, as files or
// into a TCP connection with a chosen chunking, so the decoder and the relay
// can be exercised without the game.
//
//   gametraffic files <dir>
//       writes login.c2s.bin, login.s2c.bin, channel.c2s.bin, channel.s2c.bin
//   gametraffic send <host:port> <login|channel> <c2s|s2c> [chunk,sizes,...]
//       connects and writes one direction of a scenario in pieces of the
//       given sizes (repeated), then closes its sending half
//   gametraffic session-files <dir>
//       writes session.c2s.bin and session.s2c.bin of the timed session
//   gametraffic serve <host:port> [start-file]
//       the game server of the timed session: accepts one connection, plays
//       the server's steps with their pauses (printing each), checks what
//       the client sent, ends the connection; exit 0 when the client's bytes
//       arrived unchanged. start-file receives the Unix time (seconds, with
//       milliseconds) of the session's first step, for timing checks.
#include <chrono>
#include <cstdio>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/netaddr.h"
#include "internal/base/tcp.h"
#include "tools/gametraffic/scenario.h"
#include "tools/gametraffic/session.h"

namespace gt = tarvosel::gametraffic;
namespace base = tarvosel::base;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: gametraffic files <dir>\n"
               "       gametraffic send <host:port> <login|channel> <c2s|s2c> [sizes]\n"
               "       gametraffic session-files <dir>\n"
               "       gametraffic serve <host:port> [start-file]\n");
  return 2;
}

bool writeFile(const std::string& path, const base::Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  f.close();
  if (!f) {
    std::fprintf(stderr, "gametraffic: write %s failed\n", path.c_str());
    return false;
  }
  return true;
}

bool parseSizes(const std::string& text, std::vector<std::size_t>& out) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(start, comma - start);
    if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos || item.size() > 9) {
      return false;
    }
    out.push_back(std::stoul(item));
    start = comma + 1;
  }
  return true;
}

// Says what failed on standard error; the exit code of a failed run.
int complain(const std::string& what) {
  std::fprintf(stderr, "gametraffic: %s\n", what.c_str());
  return 1;
}

int serveSession(const std::string& where, const std::string& startFile) {
  auto addr = base::ParseSockAddr(where);
  if (!addr) return complain(addr.error().Message());
  auto ln = base::TcpListener::Listen(*addr);
  if (!ln) return complain(ln.error().Message());
  std::printf("game server: listening on %s\n", where.c_str());
  std::fflush(stdout);
  auto conn = (*ln)->Accept();
  if (!conn) return complain("accept: " + conn.error().Message());
  const gt::Session s = gt::FightSession();
  // Before the reader starts: a failure here returns with no thread to join.
  const auto start = std::chrono::steady_clock::now();
  if (!startFile.empty()) {
    const double unix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string text = base::Sprintf("%.3f\n", unix);
    if (!writeFile(startFile, base::Bytes(text.begin(), text.end()))) return 1;
  }
  // The client's side is read while the server plays its own.
  base::Bytes got;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(4096);
    while (got.size() < s.clientToServer.size()) {
      auto n = (*conn)->Read(buf);
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  });
  auto at = start;
  std::size_t sent = 0;
  bool ok = true;
  for (const auto& step : s.steps) {
    at += step.after;
    std::this_thread::sleep_until(at);
    ok = ok && (*conn)->Write(step.serverToClient).has_value();
    sent += step.serverToClient.size();
    std::printf("game server: %5.1f s  %s\n", std::chrono::duration<double>(at - start).count(), step.what.c_str());
    std::fflush(stdout);
  }
  std::this_thread::sleep_until(at + s.closeAfter);
  reader.join();
  (void)(*conn)->Close();
  const bool same = got == s.clientToServer;
  std::printf("game server: sent %zu bytes, received %zu bytes from the client, %s\n", sent, got.size(),
              same ? "identical" : "DIFFERENT");
  return ok && same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "files") {
    const gt::Stream login = gt::LoginScenario();
    const gt::Stream channel = gt::ChannelScenario();
    const std::string dir = args[1];
    bool ok = writeFile(dir + "/login.c2s.bin", login.clientToServer) &&
              writeFile(dir + "/login.s2c.bin", login.serverToClient) &&
              writeFile(dir + "/channel.c2s.bin", channel.clientToServer) &&
              writeFile(dir + "/channel.s2c.bin", channel.serverToClient);
    return ok ? 0 : 1;
  }
  if (args.size() == 2 && args[0] == "session-files") {
    const gt::Session s = gt::FightSession();
    return writeFile(args[1] + "/session.c2s.bin", s.clientToServer) &&
                   writeFile(args[1] + "/session.s2c.bin", gt::SessionServerBytes(s))
               ? 0
               : 1;
  }
  if ((args.size() == 2 || args.size() == 3) && args[0] == "serve") {
    return serveSession(args[1], args.size() == 3 ? args[2] : "");
  }
  if ((args.size() == 4 || args.size() == 5) && args[0] == "send") {
    gt::Stream s;
    if (args[2] == "login") {
      s = gt::LoginScenario();
    } else if (args[2] == "channel") {
      s = gt::ChannelScenario();
    } else {
      return usage();
    }
    const base::Bytes* data = nullptr;
    if (args[3] == "c2s") {
      data = &s.clientToServer;
    } else if (args[3] == "s2c") {
      data = &s.serverToClient;
    } else {
      return usage();
    }
    std::vector<std::size_t> sizes;
    if (args.size() == 5 && !parseSizes(args[4], sizes)) return usage();
    auto addr = base::ParseSockAddr(args[1]);
    if (!addr) return complain(addr.error().Message());
    auto conn = base::TcpConn::Dial(*addr);
    if (!conn) return complain(conn.error().Message());
    (void)(*conn)->SetNoDelay(true);  // keep the chosen pieces apart on the wire
    for (auto piece : gt::Chunk(*data, sizes)) {
      auto w = (*conn)->Write(piece);
      if (!w) return complain("write: " + w.error().Message());
    }
    (void)(*conn)->CloseWrite();
    (void)(*conn)->Close();
    return 0;
  }
  return usage();
}
