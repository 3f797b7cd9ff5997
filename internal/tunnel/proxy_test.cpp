#include "internal/tunnel/proxy.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/smux/memconn.h"

namespace tarvosel::tunnel {
namespace {

using smux::test::MemPipe;

std::vector<std::uint8_t> readAll(base::Reader& r) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

TEST(ProxyTest, CarriesBothWaysAndFirstEndClosesBoth) {
  // game <-> [ga | Proxy | rb] <-> relay
  auto [game, ga] = MemPipe::Make(1 << 16);
  auto [rb, relay] = MemPipe::Make(1 << 16);
  std::thread p([&, a = ga.get(), b = rb.get()] { Proxy(*a, *b); });

  std::vector<std::uint8_t> up(300000), down(200000);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(i * 3);
  for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(i * 5 + 1);

  std::vector<std::uint8_t> atRelay;
  std::thread relaySide([&, r = relay.get()] {
    ASSERT_TRUE(r->Write(down).has_value());
    std::uint8_t buf[4096];
    while (atRelay.size() < up.size()) {
      auto n = r->Read(buf);
      ASSERT_TRUE(n.has_value());
      atRelay.insert(atRelay.end(), buf, buf + *n);
    }
  });
  std::vector<std::uint8_t> atGame;
  std::thread gameReader([&, g = game.get()] {
    std::uint8_t buf[4096];
    while (atGame.size() < down.size()) {
      auto n = g->Read(buf);
      ASSERT_TRUE(n.has_value());
      atGame.insert(atGame.end(), buf, buf + *n);
    }
  });
  ASSERT_TRUE(game->Write(up).has_value());
  relaySide.join();
  gameReader.join();
  EXPECT_EQ(atRelay, up);
  EXPECT_EQ(atGame, down);

  // The game client goes: the relay side ends at once, though the relay
  // still had more to say.
  (void)game->Close();
  p.join();
  EXPECT_TRUE(readAll(*relay).empty());
  EXPECT_FALSE(relay->Write(down).has_value());
}

}  // namespace
}  // namespace tarvosel::tunnel
