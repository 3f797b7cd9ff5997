#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/kcp/fec.h"
#include "internal/kcp/kcp.h"
#include "internal/kcp/lossylink.h"
#include "internal/kcp/session.h"
#include "internal/tunnel/settings.h"

namespace tarvosel::tunnel {
namespace {

using namespace std::chrono_literals;

// What the relay sees of a tuned session, taken off the wire: full
// datagrams of exactly the tunnel's MTU, stream-mode segments (no fragment
// count), our receive window announced in every segment, and at most the
// send window in flight at once even to a relay that offers more (no
// congestion window).
TEST(TuneSession, SessionSpeaksWhatTheRelayExpects) {
  constexpr std::uint32_t conv = 0x11223344;
  auto link = kcp::NewLossyLink({});
  base::PacketConn& relay = *link.b;
  auto made = kcp::NewClientSession(conv, DefaultDataShards, DefaultParityShards, std::move(link.a),
                                    link.addr_b);
  ASSERT_TRUE(made) << made.error().Message();
  std::unique_ptr<kcp::Session> s = std::move(*made);
  TuneSession(*s);

  // The relay offers a window of 1024 segments, more than we may use.
  base::Bytes tell(kcp::kFecHeaderSizePlus2 + kcp::kOverhead, 0);
  base::StoreLE16(tell.data() + 4, kcp::kFecTypeData);
  base::StoreLE16(tell.data() + 6, static_cast<std::uint16_t>(2 + kcp::kOverhead));
  std::uint8_t* seg = tell.data() + kcp::kFecHeaderSizePlus2;
  base::StoreLE32(seg, conv);
  seg[4] = kcp::kCmdWins;
  base::StoreLE16(seg + 6, 1024);
  ASSERT_TRUE(relay.WriteTo(tell, link.addr_a));

  std::thread writer([&] { (void)s->Write(base::Bytes(1 << 20, 9)); });
  struct endWriter {  // on every way out, failed assertions included
    kcp::Session& s;
    std::thread& t;
    ~endWriter() {
      (void)s.Close();
      t.join();
    }
  } end{*s, writer};

  std::set<std::uint32_t> sns;
  std::size_t full = 0, afterWindowFull = 0;
  base::Bytes buf(kcp::kMaxPacket);
  // Every segment of the first window, then a round of retransmissions.
  for (int reads = 0; sns.size() < static_cast<std::size_t>(kSendWindow) || afterWindowFull < 64; ++reads) {
    // A smaller window never shows every segment: it only sends its own again.
    ASSERT_LT(reads, 4 * kSendWindow) << "only " << sns.size() << " segments in flight";
    ASSERT_TRUE(relay.SetReadDeadline(std::chrono::steady_clock::now() + 5s));
    base::SockAddr from;
    auto n = relay.ReadFrom(buf, &from);
    ASSERT_TRUE(n) << "after " << sns.size() << " segments: " << n.error().Message();
    ASSERT_GE(*n, kcp::kFecHeaderSize);
    if (base::LoadLE16(buf.data() + 4) != kcp::kFecTypeData) continue;  // parity
    ASSERT_LE(*n, static_cast<std::size_t>(kMtu));
    if (*n == static_cast<std::size_t>(kMtu)) ++full;
    for (std::size_t off = kcp::kFecHeaderSizePlus2; off + kcp::kOverhead <= *n;) {
      const std::uint8_t* h = buf.data() + off;
      ASSERT_EQ(base::LoadLE32(h), conv);
      ASSERT_EQ(h[4], kcp::kCmdPush);
      EXPECT_EQ(h[5], 0) << "a fragment count: message mode";
      EXPECT_EQ(base::LoadLE16(h + 6), kRecvWindow);
      std::uint32_t sn = base::LoadLE32(h + 12);
      EXPECT_LT(sn, static_cast<std::uint32_t>(kSendWindow)) << "more in flight than the send window";
      if (sns.size() >= static_cast<std::size_t>(kSendWindow)) ++afterWindowFull;
      sns.insert(sn);
      off += kcp::kOverhead + base::LoadLE32(h + 20);
    }
  }
  EXPECT_GT(full, 0u);
}

}  // namespace
}  // namespace tarvosel::tunnel
