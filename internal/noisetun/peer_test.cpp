/*
 * Tests securePeer and clientConn against each other. A pair of peers is built with mirrored keys,
 * so that what one seals the other opens. The tests cover header layout, drops before decryption,
 * forged datagrams leaving the replay window untouched, the reserved counter, and concurrent
 * sealing. A fixture puts the client peer inside a clientConn over a fake socket and checks source
 * filtering, batch reads and writes, truncation, and sending to the relay.
 */
#include "internal/noisetun/peer.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <thread>

#include "internal/noisetun/conn.h"
#include "internal/noisetun/fakeconn_test.h"
#include "internal/noisetun/primitives.h"

namespace tarvosel::noisetun {

// Lets tests set the send counter directly, to reach the reserved value without sealing every
// counter before it.
struct securePeerTestAccess {
  static void setSendCounter(securePeer& p, std::uint64_t n) { p.sendCounter_ = n; }
};

namespace {

using base::Bytes;

Key fill(std::uint8_t v) {
  Key k{};
  k.fill(v);
  return k;
}

// A client peer and the server side that matches it.
struct pair {
  // The client's send key fill(1) is the server's receive key, and fill(2) works the other way
  // round; the public keys and names are arbitrary.
  std::unique_ptr<securePeer> client =
      newPeer(std::make_unique<CipherState>(fill(1)), std::make_unique<CipherState>(fill(2)), fill(9), "");
  std::unique_ptr<securePeer> server =
      newPeer(std::make_unique<CipherState>(fill(2)), std::make_unique<CipherState>(fill(1)), fill(8), "c");
};

Bytes payload(std::size_t n) {
  Bytes b(n);
  // A fixed pattern that depends on position, so that truncated or shifted plaintext is detected.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

TEST(SecurePeer, SealsWithHeaderAndCountsUp) {
  pair p;
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto d = p.client->seal(payload(100));
    ASSERT_TRUE(d);
    // 100 bytes of payload plus a 12-byte header and a 16-byte tag give 128.
    ASSERT_EQ(d->size(), 128u);
    EXPECT_EQ((*d)[0], 3);
    EXPECT_EQ((*d)[1] | (*d)[2] | (*d)[3], 0);
    // The header counter equals the number of earlier seals: 0, 1, 2.
    EXPECT_EQ(base::LoadBE64(d->data() + 4), i);
    auto pt = p.server->open(*d);
    ASSERT_TRUE(pt) << pt.error().Message();
    EXPECT_EQ(*pt, payload(100));
  }
}

TEST(SecurePeer, EmptyPayloadIs28Bytes) {
  pair p;
  auto d = p.client->seal({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 28u);
  auto pt = p.server->open(*d);
  ASSERT_TRUE(pt);
  EXPECT_TRUE(pt->empty());
}

TEST(SecurePeer, MalformedDatagramsDropBeforeDecryption) {
  pair p;
  auto good = p.client->seal(payload(40));
  ASSERT_TRUE(good);
  struct Case {
    const char* what;
    Bytes d;
  };
  std::vector<Case> cases;
  // Twenty-seven bytes is one short of the smallest valid datagram.
  cases.push_back({"27 bytes", Bytes(good->begin(), good->begin() + 27)});
  cases.push_back({"empty", Bytes{}});
  for (std::uint8_t t : {0, 1, 2, 4, 255}) {
    Bytes d = *good;
    d[0] = t;
    cases.push_back({"type", d});
  }
  for (int i = 1; i <= 3; ++i) {
    Bytes d = *good;
    // A single non-zero reserved byte is enough for a drop.
    d[i] = 1;
    cases.push_back({"reserved", d});
  }
  for (const auto& c : cases) {
    // errDrop rather than the cipher's error shows the check came first.
    auto r = p.server->open(c.d);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(errDrop)) << c.what << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), "drop packet");
  }
  // The good datagram still opens after all the drops, so none of them touched the replay window.
  EXPECT_TRUE(p.server->open(*good));
}

TEST(SecurePeer, ForgedDatagramLeavesTheWindowUnmarked) {
  pair p;
  auto good = p.client->seal(payload(60));
  ASSERT_TRUE(good);
  // The flipped bits fall in the counter's first and last bytes, the first ciphertext byte, the
  // middle of the ciphertext and the final tag byte. Each flip must fail authentication, not hit
  // the replay window.
  for (std::size_t bit : std::vector<std::size_t>{4 * 8, 11 * 8 + 7, 12 * 8, 50 * 8 + 3, (good->size() - 1) * 8}) {
    Bytes d = *good;
    d[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = p.server->open(d);
    ASSERT_FALSE(r) << bit;
    EXPECT_TRUE(r.error().Is(errAuthFailed)) << bit << ": " << r.error().Message();
  }
  auto pt = p.server->open(*good);
  ASSERT_TRUE(pt);
  // Only the genuine datagram marks its counter, so a second open of it is a replay.
  auto again = p.server->open(*good);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(errDrop));
}

TEST(SecurePeer, ReservedCounterIsNeverUsed) {
  pair p;
  const auto reserved = std::numeric_limits<std::uint64_t>::max();
  // Starts the client at the largest counter value, which the test expects CipherState to refuse.
  securePeerTestAccess::setSendCounter(*p.client, reserved);
  // The same error on the second try shows that the failed seal did not move the counter.
  for (int i = 0; i < 2; ++i) {  // a failed seal does not move the counter on
    auto d = p.client->seal(payload(10));
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(errNonceReserved));
  }
  // A datagram genuinely sealed at that counter, by a sender that ignores
  // the reservation, is refused on open: for the counter, not for its tag.
  auto sealedAt = [](std::uint64_t counter) {
    Bytes d(transportOverhead + 10);
    d[0] = typeTransport;
    base::StoreBE64(d.data() + 4, counter);
    // Seals with the raw AEAD under the client's send key, bypassing securePeer's counter
    // handling.
    Aead raw(fill(1));  // the client's sending key
    EXPECT_TRUE(raw.Seal(counter, std::span(d).first(transportHeaderSize), payload(10),
                         std::span(d).subspan(transportHeaderSize)));
    return d;
  };
  // Counter 5 opens, so any refusal of the next datagram comes from its counter.
  ASSERT_TRUE(p.server->open(sealedAt(5)));  // the hand-made datagram is sound
  auto opened = p.server->open(sealedAt(reserved));
  ASSERT_FALSE(opened);
  // The refusal comes as errNonceReserved rather than errAuthFailed or errDrop.
  EXPECT_TRUE(opened.error().Is(errNonceReserved)) << opened.error().Message();
}

TEST(SecurePeer, ConcurrentSealsUseEveryCounterOnce) {
  pair p;
  constexpr int threads = 4, each = 500;
  std::vector<std::vector<Bytes>> sealed(threads);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          auto d = p.client->seal(payload(32));
          ASSERT_TRUE(d);
          sealed[t].push_back(std::move(*d));
        }
      });
    }
  }
  std::map<std::uint64_t, Bytes> byCounter;
  for (auto& v : sealed) {
    // emplace keeps the first datagram for a repeated counter, so the size check below fails if
    // any counter was used twice.
    for (auto& d : v) byCounter.emplace(base::LoadBE64(d.data() + 4), std::move(d));
  }
  ASSERT_EQ(byCounter.size(), std::size_t{threads * each});
  // Two thousand distinct counters with the highest at 1999 means that every counter from 0 to
  // 1999 was used exactly once.
  EXPECT_EQ(byCounter.rbegin()->first, std::uint64_t{threads * each - 1});
  // Each was sealed under its own counter: all open, in any order the
  // window allows.
  for (auto it = byCounter.rbegin(); it != byCounter.rend() && it->first + 1000 > byCounter.size(); ++it) {
    EXPECT_TRUE(p.server->open(it->second)) << it->first;
  }
}

// The transport's reader opens while its writers seal on the same peer.
TEST(SecurePeer, SealAndOpenRunTogether) {
  pair p;
  std::vector<Bytes> fromServer;
  // The server's datagrams are sealed in advance, so the reader thread only opens while the writer
  // thread seals.
  for (int i = 0; i < 500; ++i) fromServer.push_back(*p.server->seal(payload(64)));
  std::jthread reader([&] {
    for (const auto& d : fromServer) EXPECT_TRUE(p.client->open(d));
  });
  std::jthread writer([&] {
    for (int i = 0; i < 500; ++i) EXPECT_TRUE(p.client->seal(payload(64)));
  });
}

// clientConn over a scripted socket.
struct connFixture : ::testing::Test {
  base::FakeClock clock;
  base::SockAddr relay = *base::ParseSockAddr("192.0.2.1:7000");
  base::SockAddr local = *base::ParseSockAddr("10.0.0.2:40000");
  pair p;
  testing::fakePacketConn* fake = nullptr;
  std::unique_ptr<clientConn> conn;

  connFixture() {
    // The raw pointer is kept so the test can still drive the fake socket after clientConn takes
    // ownership.
    auto f = std::make_unique<testing::fakePacketConn>(clock, local);
    fake = f.get();
    // The client peer moves into the connection, and p.server stays behind to seal datagrams for
    // it and open its output.
    conn = std::make_unique<clientConn>(std::move(f), relay, std::move(p.client));
  }
  Bytes fromServer(const Bytes& pt) { return *p.server->seal(pt); }
};

TEST_F(connFixture, ReadsOnlyCleanDatagramsFromTheRelay) {
  Bytes forged = fromServer(payload(5));
  forged.back() ^= 1;
  // Only datagrams from the relay's exact host and port are accepted; a different port or host is
  // skipped.
  fake->Deliver(*base::ParseSockAddr("192.0.2.1:7001"), fromServer(payload(1)));  // other port
  fake->Deliver(*base::ParseSockAddr("192.0.2.2:7000"), fromServer(payload(2)));  // other host
  fake->Deliver(relay, Bytes{});
  fake->Deliver(relay, Bytes{2, 0, 0});  // a late handshake answer
  fake->Deliver(relay, forged);
  Bytes good = fromServer(payload(3));
  fake->Deliver(relay, good);
  fake->Deliver(relay, good);  // replayed
  fake->Deliver(relay, fromServer(Bytes{}));
  // The deadline is what ends the third read once the queue holds nothing usable.
  ASSERT_TRUE(conn->SetReadDeadline(clock.Steady() + std::chrono::seconds(1)));

  Bytes buf(64);
  base::SockAddr from;
  auto n = conn->ReadFrom(buf, &from);
  ASSERT_TRUE(n) << n.error().Message();
  // The first datagram returned is payload(3), which shows that the sender checks, empty datagram,
  // stray handshake byte and forged tag were all skipped.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), payload(3));
  EXPECT_EQ(from, relay);
  // A valid empty payload is returned as zero bytes, not skipped.
  n = conn->ReadFrom(buf, &from);  // the valid 28-byte datagram: zero bytes, no error
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // The replayed copy of good was dropped, so nothing is left before the deadline.
  n = conn->ReadFrom(buf, &from);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrTimeout));
}

// A batch read drops the bad datagrams among the good ones and packs the
// good ones into the caller's buffers in order.
TEST_F(connFixture, BatchReadSkipsBadDatagramsBetweenGoodOnes) {
  Bytes forged = fromServer(payload(9));
  // Byte 30 lies in the ciphertext, so this datagram fails authentication.
  forged[30] ^= 1;
  fake->Deliver(relay, fromServer(payload(1)));
  fake->Deliver(*base::ParseSockAddr("192.0.2.2:7000"), fromServer(payload(2)));
  fake->Deliver(relay, forged);
  fake->Deliver(relay, fromServer(payload(3)));
  fake->Deliver(relay, Bytes{1});
  fake->Deliver(relay, fromServer(payload(4)));
  std::vector<Bytes> bufs(6, Bytes(16));
  std::vector<base::PacketConn::Datagram> d;
  for (auto& b : bufs) d.push_back({b});
  auto n = conn->ReadBatch(d);
  ASSERT_TRUE(n) << n.error().Message();
  // Of the six datagrams only three are good, carrying payloads 1, 3 and 4.
  ASSERT_EQ(*n, 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Maps slot 0 to payload 1 and slots 1 and 2 to payloads 3 and 4.
    const std::size_t want = i == 0 ? 1 : i + 2;
    EXPECT_EQ(Bytes(bufs[i].begin(), bufs[i].begin() + static_cast<std::ptrdiff_t>(d[i].len)), payload(want)) << i;
    EXPECT_EQ(d[i].from, relay);
  }
}

TEST_F(connFixture, WriteBatchSealsEachInOrder) {
  // Lengths 5, 0 and 700 include an empty payload, which must still be sealed and sent.
  const Bytes a = payload(5), b = payload(0), c = payload(700);
  std::span<const std::uint8_t> views[] = {a, b, c};
  ASSERT_TRUE(conn->WriteBatch(views, relay));
  auto sent = fake->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(*p.server->open(sent[0].data), a);
  EXPECT_EQ(*p.server->open(sent[1].data), b);
  EXPECT_EQ(*p.server->open(sent[2].data), c);
}

TEST_F(connFixture, LongPlaintextIsCutToTheBuffer) {
  fake->Deliver(relay, fromServer(payload(300)));
  Bytes buf(100);
  // A 300-byte plaintext read into a 100-byte buffer gives 100 bytes and no error.
  auto n = conn->ReadFrom(buf, nullptr);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  const Bytes whole = payload(300);
  EXPECT_EQ(buf, Bytes(whole.begin(), whole.begin() + 100));
}

TEST_F(connFixture, WritesGoSealedToTheRelay) {
  // The destination passed in is ignored; the datagram goes to the relay.
  auto n = conn->WriteTo(payload(20), *base::ParseSockAddr("203.0.113.9:1"));
  ASSERT_TRUE(n);
  // The count returned is the 20 bytes of plaintext, not the 48-byte datagram.
  EXPECT_EQ(*n, 20u);
  auto sent = fake->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, relay);
  auto pt = p.server->open(sent[0].data);
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, payload(20));
  EXPECT_EQ(conn->LocalAddr(), local);
  ASSERT_TRUE(conn->Close());
  EXPECT_TRUE(fake->closed());
}

}  // namespace
}  // namespace tarvosel::noisetun
