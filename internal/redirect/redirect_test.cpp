/*
 * Tests the redirector's parts one at a time: rewritePacket on both directions of a connection and
 * on packets it must leave alone, the translation table's refresh, expiry and sweep, the capture
 * loop, buildFilter's text, runWith's config and open failures, and the rate-limited log.
 * tcpPacket builds packets byte by byte, and checksumsValid checks rewritten ones with its own
 * sums. A FakeClock drives the timed cases, so expiry and sweeping are shown without waiting.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/log.h"
#include "internal/redirect/capture.h"
#include "internal/redirect/fake_handle.h"
#include "internal/redirect/nat.h"
#include "internal/redirect/redirect.h"
#include "tests/support/log_capture.h"

namespace tarvosel::redirect {
namespace {

using Bytes = std::vector<std::uint8_t>;
using IP4 = std::array<std::uint8_t, 4>;

// L is the game client's address, S the server it dials and P the proxy's port; a rewritten SYN
// arrives at L:P looking as if it came from S.
const IP4 L = {10, 0, 0, 2};
const IP4 S = {203, 0, 113, 7};
constexpr std::uint16_t P = 49152;

// A TCP packet with valid checksums, built field by field.
Bytes tcpPacket(IP4 src, std::uint16_t sport, IP4 dst, std::uint16_t dport, std::uint8_t flags,
                std::size_t payload = 0, std::uint8_t first = 0x45) {
  // The first byte's low nibble is the IP header length in 4-byte words: 0x45 gives 20 bytes, 0x46
  // gives 24.
  std::size_t h = static_cast<std::size_t>(first & 0xF) * 4;
  Bytes p(h + 20 + payload);
  p[0] = first;
  base::StoreBE16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
  base::StoreBE16(p.data() + 4, 0x1234);
  // 0x40 is the don't-fragment bit; PacketsNotToTranslate writes 0x20 here to make a fragment.
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  base::StoreBE16(p.data() + h, sport);
  base::StoreBE16(p.data() + h + 2, dport);
  base::StoreBE32(p.data() + h + 4, 1000);
  p[h + 12] = 0x50;
  // Callers pass 0x02 for SYN, 0x12 for SYN-ACK and 0x18 for PSH-ACK.
  p[h + 13] = flags;
  base::StoreBE16(p.data() + h + 14, 65535);
  // Each payload byte is the low byte of its index, so a changed or shifted payload shows when
  // compared.
  for (std::size_t i = h + 20; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  EXPECT_TRUE(windivert::RecomputeChecksums(p).has_value());
  return p;
}

// The receiver's check, written apart from the code under test: every
// one's-complement sum, checksum included, comes to all ones.
std::uint32_t onesSum(const Bytes& b, std::size_t from, std::size_t to, std::uint32_t acc = 0) {
  for (std::size_t i = from; i < to; i += 2) {
    // Bytes are paired big-endian into 16-bit words and an odd last byte is padded with zero;
    // carries pile up in the 32-bit sum until fold adds them back.
    acc += static_cast<std::uint32_t>(b[i] << 8) + (i + 1 < to ? b[i + 1] : 0u);
  }
  return acc;
}
bool checksumsValid(const Bytes& p) {
  auto fold = [](std::uint32_t a) {
    while (a >> 16) a = (a & 0xFFFF) + (a >> 16);
    return a;
  };
  std::size_t h = static_cast<std::size_t>(p[0] & 0xF) * 4;
  if (fold(onesSum(p, 0, h)) != 0xFFFF) return false;
  // The TCP pseudo-header: source and destination addresses (bytes 12 to 20), protocol 6 and the
  // TCP length, which for a 40-byte packet with a 20-byte IP header is 20.
  std::uint32_t acc = onesSum(p, 12, 20) + 6 + static_cast<std::uint32_t>(p.size() - h);
  return fold(onesSum(p, h, p.size(), acc)) == 0xFFFF;
}

struct Seen {
  IP4 src, dst;
  std::uint16_t sport, dport;
};
Seen read(const Bytes& p) {
  return {{p[12], p[13], p[14], p[15]}, {p[16], p[17], p[18], p[19]}, windivert::SrcPort(p),
          windivert::DstPort(p)};
}

// The steps share one table in order: the SYN records (S, 50000) -> 8000, which the proxy's
// SYN-ACK to port 50000 needs to become a reply from S:8000; a reply to the unrecorded port 50001
// is dropped.
TEST(RewriteTest, BothDirectionsOfOneConnection) {
  base::FakeClock clock;
  natTable table(clock);
  struct Step {
    const char* name;
    Bytes in;
    verdict want;
    Seen out;
  } steps[] = {
      {"SYN from the game client", tcpPacket(L, 50000, S, 8000, 0x02), verdict::rewritten,
       {S, L, 50000, P}},
      {"SYN-ACK from the proxy", tcpPacket(L, P, S, 50000, 0x12), verdict::rewritten,
       {S, L, 8000, 50000}},
      {"data from the game client", tcpPacket(L, 50000, S, 8000, 0x18, 333), verdict::rewritten,
       {S, L, 50000, P}},
      {"proxy reply nobody waits for", tcpPacket(L, P, S, 50001, 0x12), verdict::drop, {}},
      {"game client whose port is the proxy port", tcpPacket(L, P, {198, 51, 100, 1}, 8000, 0x02),
       verdict::drop, {}},
  };
  for (auto& s : steps) {
    windivert::Address a;
    // Other flag bits (0x5) and a value in Union[3] ride along, so the checks below can show that
    // only the outbound bit is cleared.
    a.Flags = windivert::flagOutbound | 0x5;
    a.Union[3] = 9;
    Bytes p = s.in;
    ASSERT_EQ(rewritePacket(p, a, table, P), s.want) << s.name;
    if (s.want != verdict::rewritten) continue;
    // Fresh checksums first; the independent check then shows they cover the new addresses and
    // ports.
    ASSERT_TRUE(windivert::RecomputeChecksums(p).has_value());
    EXPECT_TRUE(checksumsValid(p)) << s.name;
    auto got = read(p);
    EXPECT_EQ(got.src, s.out.src) << s.name;
    EXPECT_EQ(got.dst, s.out.dst) << s.name;
    EXPECT_EQ(got.sport, s.out.sport) << s.name;
    EXPECT_EQ(got.dport, s.out.dport) << s.name;
    EXPECT_EQ(a.Flags, 0x5u) << "only the outbound bit changes";
    EXPECT_EQ(a.Union[3], 9);
    // Everything but addresses, ports and checksums is kept.
    std::size_t h = windivert::ihl(p);
    // Sequence, acknowledgement, offset, flags and window must match; the TCP checksum at bytes 16
    // to 18 is skipped, and everything from 18 on must match.
    EXPECT_TRUE(std::equal(p.begin() + static_cast<long>(h) + 4, p.begin() + static_cast<long>(h) + 16,
                           s.in.begin() + static_cast<long>(h) + 4));
    EXPECT_TRUE(std::equal(p.begin() + static_cast<long>(h) + 18, p.end(),
                           s.in.begin() + static_cast<long>(h) + 18));
  }
  auto e = table.entry(S, 50000);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->gamePort, 8000);
  EXPECT_EQ(e->exp, clock.Steady() + natTTL);
}

// Each case must come back unchanged, with the outbound bit still set and nothing written into the
// table; only the fragment is dropped, the rest go back out as they were.
TEST(RewriteTest, PacketsNotToTranslate) {
  natTable table;
  Bytes notTcp = tcpPacket(L, 1, S, 2, 0x02);
  notTcp[9] = 17;
  Bytes shortOptions(40);  // says 24-byte header, holds 40 bytes
  shortOptions[0] = 0x46;
  shortOptions[9] = 6;
  Bytes fragment = tcpPacket(L, 50000, S, 8000, 0x18, 100);
  fragment[6] = 0x20;  // more fragments follow
  struct Case {
    const char* name;
    Bytes p;
    verdict want;
  } cases[] = {
      {"IPv6", Bytes(60, 0x60), verdict::reinjectUnchanged},
      {"19 bytes", Bytes(19, 0x45), verdict::reinjectUnchanged},
      {"UDP", notTcp, verdict::reinjectUnchanged},
      {"header longer than the packet", shortOptions, verdict::reinjectUnchanged},
      {"fragment", fragment, verdict::drop},
  };
  for (auto& c : cases) {
    windivert::Address a;
    a.SetOutbound(true);
    Bytes p = c.p;
    EXPECT_EQ(rewritePacket(p, a, table, P), c.want) << c.name;
    EXPECT_EQ(p, c.p) << c.name << " must not change";
    EXPECT_TRUE(a.Outbound()) << c.name;
  }
  EXPECT_EQ(table.size(), 0u);
}

TEST(NatTableTest, RefreshExpiryAndSweep) {
  base::FakeClock clock;
  natTable table(clock);
  auto t0 = clock.Steady();
  table.put(S, 50000, 8000);

  // natTTL is 600 s, so lookup refreshes only below 300 s left; 299 s after the put leaves 301.
  clock.Advance(std::chrono::seconds(299));
  ASSERT_EQ(table.lookup(S, 50000), std::optional<std::uint16_t>(8000));
  EXPECT_EQ(table.entry(S, 50000)->exp, t0 + natTTL) << "301 s left: not refreshed";

  clock.Advance(std::chrono::seconds(2));  // 301 s after the put, 299 s left
  ASSERT_TRUE(table.lookup(S, 50000).has_value());
  EXPECT_EQ(table.entry(S, 50000)->exp, clock.Steady() + natTTL);

  // Expired 30 s ago but not swept: still found, and refreshed.
  table.put(S, 50001, 8001);
  clock.Advance(natTTL + std::chrono::seconds(30));
  ASSERT_EQ(table.lookup(S, 50001), std::optional<std::uint16_t>(8001));
  EXPECT_EQ(table.entry(S, 50001)->exp, clock.Steady() + natTTL);

  // A sweep keeps live entries and removes expired ones; (S, 50000) was last
  // refreshed 630 s ago.
  table.put(S, 50002, 8002);
  // Now t0 + 931 s: the first entry, refreshed at t0 + 301 s, expired at t0 + 901 s; the other two
  // were set just now.
  table.sweep();
  EXPECT_FALSE(table.entry(S, 50000).has_value());
  EXPECT_TRUE(table.entry(S, 50001).has_value());
  EXPECT_TRUE(table.entry(S, 50002).has_value());
  EXPECT_FALSE(table.lookup(S, 50000).has_value());
}

TEST(NatTableTest, SweepLoopRunsEveryMinuteUntilCancelled) {
  base::FakeClock clock;
  natTable table(clock);
  table.put(S, 1, 2);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, c = ctx] { table.sweepLoop(c); });
  // Wait until the sweeper is asleep in SleepUntil, so the Advance below falls on a sleeping
  // thread.
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::seconds(59));  // no sweep yet
  clock.WaitForSleepers(1);
  EXPECT_EQ(table.size(), 1u);
  // Now 659 s in: past the sweep deadline at 60 s and the entry's expiry at 600 s.
  clock.Advance(natTTL);  // past the expiry, a sweep due
  // The sweeper wakes on its own thread; wait for its work, not for time.
  for (int i = 0; i < 5000 && table.size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(table.size(), 0u);
  cancel();
  t.join();
}

TEST(CaptureLoopTest, InjectsRewrittenPacketsAndEndsOnShutdown) {
  natTable table;
  fakeHandle h;
  std::thread loop([&] { EXPECT_TRUE(captureLoop(h, table, P).has_value()); });
  h.deliver(tcpPacket(L, 50000, S, 8000, 0x02));
  // Nothing in the table has port 40000, so this proxy reply is dropped and never sent.
  h.deliver(tcpPacket(L, P, S, 40000, 0x12));  // unknown: dropped
  Bytes udp = tcpPacket(L, 1, S, 2, 0x02);
  udp[9] = 17;
  h.deliver(udp);
  h.deliver(Bytes(recvBuf + 1, 0x45));  // too big for the buffer: logged, loop goes on
  h.deliver(tcpPacket(L, P, S, 50000, 0x12));
  // Three sends are expected: the rewritten SYN, the UDP packet and the rewritten SYN-ACK; the
  // dropped reply and the oversized packet send nothing.
  h.waitSent(3);
  ASSERT_TRUE(h.Shutdown(windivert::ShutdownBoth).has_value());
  loop.join();
  auto sent = h.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(read(sent[0].packet).dport, P);
  EXPECT_FALSE(sent[0].addr.Outbound());
  EXPECT_EQ(sent[0].addr.Union[0], 7);
  EXPECT_TRUE(checksumsValid(sent[0].packet));
  // What the checksum helper wrote into the record reaches Send with it.
  constexpr auto valid = windivert::flagIPChecksum | windivert::flagTCPChecksum;
  EXPECT_EQ(sent[0].addr.Flags & valid, valid);
  EXPECT_EQ(sent[1].packet, udp);
  EXPECT_TRUE(sent[1].addr.Outbound());
  EXPECT_EQ(read(sent[2].packet).sport, 8000);
  EXPECT_TRUE(checksumsValid(sent[2].packet));
  EXPECT_EQ(sent[2].addr.Flags & valid, valid);
}

TEST(FilterTest, TermsInListOrder) {
  auto pfx = [](const char* t) { return *base::IpPrefix::Parse(t); };
  EXPECT_EQ(buildFilter({pfx("203.0.113.7/32"), pfx("198.51.100.77/24")}),
            "outbound and !loopback and ip and tcp and (ip.DstAddr == 203.0.113.7 or "
            "ip.DstAddr == 198.51.100.0/24)");
  EXPECT_EQ(buildFilter({pfx("10.1.2.3/8"), pfx("10.1.2.3/8")}),
            "outbound and !loopback and ip and tcp and (ip.DstAddr == 10.0.0.0/8 or "
            "ip.DstAddr == 10.0.0.0/8)");
}

class RunTest : public ::testing::Test {
 protected:
  // Each call records the filter and counts the open, then fails with open_error if set or wraps
  // the fixture's handle.
  runDeps deps() {
    runDeps d;
    d.open = [this](std::string_view filter) -> base::Result<std::unique_ptr<windivert::Handle>> {
      opened_filter = std::string(filter);
      opens++;
      if (open_error) return base::Fail(*open_error);
      return std::unique_ptr<windivert::Handle>(std::make_unique<forwardingHandle>(handle));
    };
    d.listenAddr = base::IpAddr::V4(127, 0, 0, 1);
    return d;
  }
  static std::vector<base::IpPrefix> routes(std::size_t n) {
    std::vector<base::IpPrefix> r;
    for (std::size_t i = 0; i < n; ++i) {
      r.push_back(base::IpPrefix{base::IpAddr::V4(10, static_cast<std::uint8_t>(i), 0, 0), 16});
    }
    return r;
  }
  fakeHandle handle;
  std::string opened_filter;
  int opens = 0;
  std::optional<base::Error> open_error;
};

TEST_F(RunTest, ConfigChecksComeBeforeAnyResource) {
  auto noop = [](std::unique_ptr<base::TcpConn>, base::SockAddr) {};
  auto v6 = routes(1);
  v6.push_back(*base::IpPrefix::Parse("2001:db8::/32"));
  struct Case {
    Config cfg;
    std::string want;
  } cases[] = {
      {{routes(1), 0, nullptr}, "redirect: Handler is required"},
      {{{}, 0, noop}, "redirect: at least one route is required"},
      {{routes(121), 0, noop},
       "redirect: 121 capture prefixes exceed what one windivert filter holds (max 120)"},
      {{v6, 0, noop}, "redirect: only IPv4 routes are supported, got 2001:db8::/32"},
      {{{*base::IpPrefix::Parse("::ffff:10.0.0.0/104")}, 0, noop},
       "redirect: only IPv4 routes are supported, got ::ffff:10.0.0.0/104"},
  };
  // Every case stops at a config check, and opens staying 0 shows none reached the open.
  for (auto& c : cases) {
    auto st = runWith(base::Context::Background(), c.cfg, deps());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
  }
  EXPECT_EQ(opens, 0);
}

TEST_F(RunTest, OpenFailuresAreNamed) {
  auto noop = [](std::unique_ptr<base::TcpConn>, base::SockAddr) {};
  open_error = base::Errorf("WinDivertOpen: %w", windivert::ErrorNumber(windivert::ErrInvalidParameter));
  auto st = runWith(base::Context::Background(), {routes(3), 0, noop}, deps());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("open windivert: filter rejected (3 prefixes): WinDivertOpen: "))
      << st.error().Message();
  open_error = base::Errorf("WinDivertOpen: %w", windivert::ErrorNumber(5));
  st = runWith(base::Context::Background(), {routes(120), 0, noop}, deps());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("open windivert (need admin): WinDivertOpen: "));
}

// With a burst of 2, the first two of 1000 lines pass and 998 are counted; ten seconds on, a new
// window opens and its first line carries the count.
TEST(RateLimitedLogTest, BurstThenCountOfWhatWasHeldBack) {
  test::ScopedLogCapture s;
  base::FakeClock clock;
  rateLimitedLog log(clock, 2, std::chrono::seconds(10));
  for (int i = 0; i < 1000; ++i) log.log("windivert send: boom");
  clock.Advance(std::chrono::seconds(10));
  log.log("windivert send: boom");
  s.Restore();
  EXPECT_EQ(s->Lines(), (std::vector<std::string>{
                            "windivert send: boom",
                            "windivert send: boom",
                            "windivert send: boom (998 similar lines suppressed)",
                        }));
}

}  // namespace
}  // namespace tarvosel::redirect
