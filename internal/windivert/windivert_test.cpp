/*
 * Tests the packet helpers, the capture-filter parser and Open. Checksums are recomputed in place,
 * then checked on their own by summing the covered words as a receiver would. The header
 * predicates are probed across header lengths and buffer sizes, and the port and address setters
 * are checked by round trip. Open is checked for the error it reports on a rejected filter and, on
 * Windows, for a driver library that cannot be loaded; both Open tests skip rather than fail when
 * that library is absent.
 */
#include "internal/windivert/windivert.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/windivert/filter.h"

namespace tarvosel::windivert {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks a checksum the way a receiver does: the one's-complement sum of
// the covered words, checksum included, must be all ones.
bool sumsToOnes(const Bytes& words) {
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < words.size(); i += 2) {
    std::uint16_t w = static_cast<std::uint16_t>(words[i] << 8);
    // Words are read big-endian; an odd trailing byte becomes the high byte of a last word whose
    // low byte is zero.
    if (i + 1 < words.size()) w = static_cast<std::uint16_t>(w | words[i + 1]);
    acc += w;
  }
  while (acc > 0xFFFF) acc = (acc & 0xFFFF) + (acc >> 16);
  // Once the carries are folded back in, a correct checksum makes the total exactly 0xFFFF.
  return acc == 0xFFFF;
}

bool tcpChecksumValid(const Bytes& p) {
  // The header length in bytes comes from the low nibble: 0x45 gives 5*4=20, and 0x46 gives 24.
  std::size_t h = static_cast<std::size_t>(p[0] & 0xF) * 4;
  std::size_t total = static_cast<std::size_t>(p[2] << 8 | p[3]);
  // The pseudo-header is the two addresses (bytes 12..19), a zero byte, protocol 6 and the TCP
  // length total-h. The segment itself follows it.
  Bytes pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.push_back(0);
  pseudo.push_back(6);
  pseudo.push_back(static_cast<std::uint8_t>((total - h) >> 8));
  pseudo.push_back(static_cast<std::uint8_t>(total - h));
  // Only bytes up to the declared total length are covered, so the sum follows the IP length
  // field, not the buffer size.
  pseudo.insert(pseudo.end(), p.begin() + static_cast<long>(h), p.begin() + static_cast<long>(total));
  return sumsToOnes(pseudo);
}

TEST(WindivertPacketTest, KnownHeaderChecksum) {
  // A textbook IPv4 header whose checksum is 0xB861.
  Bytes p = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
             0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // The buffer grows to the declared total of 0x73, so the length check passes; the zero bytes
  // after the header do not touch the header checksum.
  p.resize(0x73);
  ASSERT_TRUE(RecomputeChecksums(p).has_value());
  EXPECT_EQ(p[10], 0xB8);
  EXPECT_EQ(p[11], 0x61);
}

TEST(WindivertPacketTest, TcpChecksumOddLengthAndOptions) {
  // Payloads of 0, 1 and 7 bytes give even and odd segment lengths for the padded last word.
  // Headers 0x45 and 0x46 move the TCP header between offsets 20 and 24.
  for (std::size_t payload : {0u, 1u, 7u, 1400u}) {
    for (std::uint8_t first : {0x45, 0x46}) {
      std::size_t h = static_cast<std::size_t>(first & 0xF) * 4;
      Bytes p(h + 20 + payload);
      p[0] = first;
      p[2] = static_cast<std::uint8_t>(p.size() >> 8);
      p[3] = static_cast<std::uint8_t>(p.size());
      p[8] = 64;
      p[9] = 6;
      // The address bytes are nonzero, so a pseudo-header that left them out would fail the check.
      for (std::size_t i = 12; i < 20; ++i) p[i] = static_cast<std::uint8_t>(i * 31);
      for (std::size_t i = h; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 13 + 5);
      // A data offset of 5 in the high nibble makes a 20-byte TCP header.
      p[h + 12] = 0x50;
      ASSERT_TRUE(RecomputeChecksums(p).has_value());
      // The IP checksum is verified over exactly h bytes, options included.
      EXPECT_TRUE(sumsToOnes(Bytes(p.begin(), p.begin() + static_cast<long>(h))));
      EXPECT_TRUE(tcpChecksumValid(p)) << payload;
    }
  }
}

TEST(WindivertPacketTest, LengthsThatDoNotAddUpAreRefused) {
  Bytes p(40);
  p[0] = 0x45;
  p[9] = 6;
  p[3] = 60;  // claims more than it holds
  auto st = RecomputeChecksums(p);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(HasErrorNumber(st.error(), ErrInvalidParameter));
}

TEST(WindivertPacketTest, HeaderPredicates) {
  struct Case {
    std::uint8_t first;
    std::size_t len;
    bool ipv4, valid_tcp;
    std::size_t ihl;
  } cases[] = {
      {0x45, 19, false, false, 20}, {0x45, 40, true, true, 20}, {0x45, 39, true, false, 20},
      {0x4F, 79, true, false, 60},  {0x4F, 80, true, true, 60}, {0x44, 200, true, false, 16},
      {0x65, 40, false, true, 20},
  };
  // Only the first byte is set, so the results depend on the version nibble, the header length and
  // the buffer size. With 0x4F the header is 60 bytes, so 79 bytes is too short for TCP and 80 is
  // enough. 0x44 claims 16 bytes and is still IPv4 but not valid TCP. 0x65 is not IPv4, yet
  // ValidTCP accepts it at 40 bytes.
  for (const auto& c : cases) {
    Bytes p(c.len);
    p[0] = c.first;
    EXPECT_EQ(IsIPv4(p), c.ipv4) << int(c.first) << "/" << c.len;
    EXPECT_EQ(ValidTCP(p), c.valid_tcp) << int(c.first) << "/" << c.len;
    EXPECT_EQ(ihl(p), c.ihl);
  }
}

TEST(WindivertPacketTest, PortsAddressesFragmentsAndFlags) {
  Bytes p(40);
  p[0] = 0x45;
  p[9] = 6;
  for (std::size_t i = 12; i < 20; ++i) p[i] = static_cast<std::uint8_t>(i);
  SetSrcPort(p, 50000);
  SetDstPort(p, 8000);
  EXPECT_EQ(SrcPort(p), 50000);
  EXPECT_EQ(DstPort(p), 8000);
  // With a 20-byte IP header, the source port's high byte lands at offset 20.
  EXPECT_EQ(p[20], 50000 >> 8);
  Bytes before = p;
  // Each address byte holds its own offset, so after a swap byte 12 reads 16 and byte 16 reads 12.
  // Swapping twice restores every byte.
  SwapAddrs(p);
  EXPECT_EQ(p[12], 16);
  EXPECT_EQ(p[16], 12);
  SwapAddrs(p);
  EXPECT_EQ(p, before);

  // Only the more-fragments bit or a nonzero offset marks a fragment; the don't-fragment bit alone
  // does not.
  EXPECT_FALSE(IsFragment(p));
  p[6] = 0x40;  // don't fragment
  EXPECT_FALSE(IsFragment(p));
  p[6] = 0x20;  // more fragments
  EXPECT_TRUE(IsFragment(p));
  p[6] = 0x00;
  p[7] = 0x01;  // offset 8
  EXPECT_TRUE(IsFragment(p));

  // SetOutbound changes only its own bit. The low bit survives clearing it, and setting it on zero
  // leaves exactly flagOutbound.
  Address a;
  a.Flags = 1u | flagOutbound;
  a.SetOutbound(false);
  EXPECT_EQ(a.Flags, 1u);
  a.Flags = 0;
  a.SetOutbound(true);
  EXPECT_EQ(a.Flags, flagOutbound);
}

TEST(WindivertFilterTest, ReadsOnlyCaptureFilters) {
  // Only one shape is accepted: the fixed prefix and one parenthesised or-list of destination
  // addresses. A bare address comes back as /32, and the results keep the list order.
  auto ok = ParseCaptureFilter(
      "outbound and !loopback and ip and tcp and (ip.DstAddr == 203.0.113.7 or ip.DstAddr == "
      "198.51.100.0/24)");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].String(), "203.0.113.7/32");
  EXPECT_EQ((*ok)[1].String(), "198.51.100.0/24");
  // Each refused text departs from that shape: prefix terms are missing, the list is empty or
  // dangling, an IPv6 address appears, text follows the closing parenthesis, or an address form is
  // not taken.
  for (const char* bad : {
           "",
           "tcp",
           "outbound and !loopback and ip and tcp and ()",
           "outbound and !loopback and ip and tcp and (ip.DstAddr == 10.0.0.1/8)",
           "outbound and !loopback and ip and tcp and (ip.DstAddr == 10.0.0.0/32)",
           "outbound and !loopback and ip and tcp and (ip.DstAddr == 2001:db8::)",
           "outbound and !loopback and ip and tcp and (ip.DstAddr == 10.0.0.0/8 or )",
           "outbound and !loopback and ip and tcp and (ip.DstAddr == 10.0.0.0/8) or true",
           "outbound and ip and tcp and (ip.DstAddr == 10.0.0.0/8)",
       }) {
    EXPECT_FALSE(ParseCaptureFilter(bad).has_value()) << bad;
  }
}

TEST(WindivertOpenTest, RejectedFilterIsErrorNumber87) {
  auto h = Open("true", LayerNetwork, 0, 0);
  ASSERT_FALSE(h.has_value());
  if (h.error().Message().starts_with("load WinDivert.dll")) {
    // The Windows build under Wine has no driver library to load.
    GTEST_SKIP() << "needs WinDivert.dll and its driver: " << h.error().Message();
  }
  EXPECT_TRUE(HasErrorNumber(h.error(), ErrInvalidParameter));
  EXPECT_TRUE(h.error().Message().starts_with("WinDivertOpen: ")) << h.error().Message();
}

#ifdef _WIN32
TEST(WindivertOpenTest, MissingLibraryIsNamedOnEveryOpen) {
  auto h = Open("true", LayerNetwork, 0, 0);
  ASSERT_FALSE(h.has_value());
  if (!h.error().Message().starts_with("load WinDivert.dll")) {
    GTEST_SKIP() << "WinDivert.dll is present here";
  }
  // The message names the executable the library must sit beside, here the test binary.
  EXPECT_TRUE(h.error().Message().starts_with(
      "load WinDivert.dll (must sit next to windivert_test.exe): "))
      << h.error().Message();
  // The first load's outcome is final for the process.
  auto again = Open("outbound", LayerNetwork, 0, 0);
  ASSERT_FALSE(again.has_value());
  // Even a different filter gets the same message, because the failed load is not retried.
  EXPECT_EQ(again.error().Message(), h.error().Message());
}
#endif

}  // namespace
}  // namespace tarvosel::windivert
