// gametraffic: writes synthetic game-traffic scenario streams, as files or
// into a TCP connection with a chosen chunking, so the decoder and the relay
// can be exercised without the game.
//
//   gametraffic files <dir>
//       writes login.c2s.bin, login.s2c.bin, channel.c2s.bin, channel.s2c.bin
//   gametraffic send <host:port> <login|channel> <c2s|s2c> [chunk,sizes,...]
//       connects and writes one direction of a scenario in pieces of the
//       given sizes (repeated), then closes its sending half
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/netaddr.h"
#include "internal/base/tcp.h"
#include "tools/gametraffic/scenario.h"

namespace gt = tarvosel::gametraffic;
namespace base = tarvosel::base;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: gametraffic files <dir>\n"
               "       gametraffic send <host:port> <login|channel> <c2s|s2c> [sizes]\n");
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
    if (!addr) {
      std::fprintf(stderr, "gametraffic: %s\n", addr.error().Message().c_str());
      return 1;
    }
    auto conn = base::TcpConn::Dial(*addr);
    if (!conn) {
      std::fprintf(stderr, "gametraffic: %s\n", conn.error().Message().c_str());
      return 1;
    }
    (void)(*conn)->SetNoDelay(true);  // keep the chosen pieces apart on the wire
    for (auto piece : gt::Chunk(*data, sizes)) {
      auto w = (*conn)->Write(piece);
      if (!w) {
        std::fprintf(stderr, "gametraffic: write: %s\n", w.error().Message().c_str());
        return 1;
      }
    }
    (void)(*conn)->CloseWrite();
    (void)(*conn)->Close();
    return 0;
  }
  return usage();
}
