/*
 * Drives ClientWith against fakePacketConn on a FakeClock, using fixed static and ephemeral keys
 * so message 1 and the first transport datagrams can be compared with known vectors. answerSend
 * hooks writes to queue the relay's reply, and Deliver with a delay schedules arrivals ahead of
 * time. sendTimes turns the recorded sends into offsets from the fixture's start, so the retry
 * timing can be checked exactly. The last two tests call splitStates and initiatorState directly.
 */
#include "internal/noisetun/client.h"

#include <gtest/gtest.h>

#include "internal/noisetun/conn.h"
#include "internal/noisetun/fakeconn_test.h"
#include "internal/noisetun/handshake.h"
#include "internal/noisetun/vectors_test.h"

namespace tarvosel::noisetun {
namespace {

using base::Bytes;
using namespace std::chrono_literals;
using testing::unhex;

// A handshake against a scripted relay, on a fake clock, with the keys of
// the Go vectors.
struct handshakeFixture : ::testing::Test {
  base::FakeClock clock;
  base::SteadyTime start = clock.Steady();
  base::SockAddr relay = *base::ParseSockAddr("192.0.2.1:7000");
  testing::fakePacketConn* fake = nullptr;
  std::unique_ptr<base::PacketConn> pc;
  Keypair priv = *KeypairFromPrivate(testing::clientStatic());
  Key serverPub = KeypairFromPrivate(testing::serverStatic())->Public;

  handshakeFixture() {
    auto f = std::make_unique<testing::fakePacketConn>(clock, *base::ParseSockAddr("10.0.0.2:40000"));
    fake = f.get();
    pc = std::move(f);
  }
  base::Result<std::unique_ptr<base::PacketConn>> run() {
    ClientOptions o;
    o.ephemeral = testing::clientEphemeral();
    o.clock = &clock;
    return ClientWith(pc, relay, priv, serverPub, o);
  }
  // Answers the n-th send (1-based) with datagram 2.
  void answerSend(std::size_t n, Bytes reply) {
    // The hook fires on every write but delivers only on the n-th one, at that write's own time,
    // so the reply is already waiting for the read that follows.
    fake->onWrite = [this, n, reply](const testing::fakePacketConn::Sent&) {
      if (fake->sent().size() == n) fake->Deliver(relay, reply);
    };
  }
  std::vector<base::Duration> sendTimes() {
    std::vector<base::Duration> out;
    for (const auto& s : fake->sent()) out.push_back(s.at - start);
    return out;
  }
};

TEST_F(handshakeFixture, MatchesTheGoNoiseLibraryByteForByte) {
  answerSend(1, unhex(testing::vecMsg2));
  auto conn = run();
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(pc, nullptr);  // moved into the connection

  auto sent = fake->sent();
  ASSERT_EQ(sent.size(), 1u);
  // The 97 bytes are 1 type byte, 32 bytes of e, 48 of encrypted s and a 16-byte tag.
  EXPECT_EQ(sent[0].data.size(), 97u);
  EXPECT_EQ(sent[0].data, unhex(testing::vecMsg1));
  EXPECT_EQ(sent[0].to, relay);
  EXPECT_EQ(fake->readDeadline(), std::nullopt);

  // First transport datagram: counter 0 under cs1, exactly as Go seals it.
  ASSERT_TRUE((*conn)->WriteTo(base::ToBytes("ping"), relay));
  EXPECT_EQ(fake->sent().back().data, unhex(testing::vecC0));
  // And the server's first one opens under cs2.
  fake->Deliver(relay, unhex(testing::vecT0));
  Bytes buf(16);
  auto n = (*conn)->ReadFrom(buf, nullptr);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(base::ToString(std::span(buf.data(), *n)), "pong");
}

TEST_F(handshakeFixture, NoAnswerFailsAfterFiveSendsAndFiveSeconds) {
  auto conn = run();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::ErrTimeout)) << conn.error().Message();
  // Each read waits its full second, so sends land on whole seconds. The fifth timeout, at 5 s, is
  // not before the deadline, which gives the socket's ErrTimeout rather than errHandshakeTimedOut.
  EXPECT_EQ(sendTimes(), (std::vector<base::Duration>{0s, 1s, 2s, 3s, 4s}));
  EXPECT_EQ(clock.Steady() - start, 5s);
  for (const auto& s : fake->sent()) EXPECT_EQ(s.data, fake->sent()[0].data);
  EXPECT_EQ(fake->sent()[0].data.size(), 97u);
  EXPECT_EQ(fake->sent()[0].data[0], 1);
  ASSERT_NE(pc, nullptr);  // still the caller's, open, deadline cleared
  EXPECT_FALSE(fake->closed());
  EXPECT_EQ(fake->readDeadline(), std::nullopt);
}

TEST_F(handshakeFixture, LateAnswerIsTakenOnTheThirdAttempt) {
  // The answer arrives at 2.5 s. The reads ending at 1 s and 2 s time out, and the third read,
  // waiting until 3 s, takes it.
  fake->Deliver(relay, unhex(testing::vecMsg2), 2500ms);
  auto conn = run();
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(sendTimes(), (std::vector<base::Duration>{0s, 1s, 2s}));
  EXPECT_EQ(fake->readDeadline(), std::nullopt);
}

TEST_F(handshakeFixture, StraysAreIgnoredWithoutStretchingTheWait) {
  Bytes msg2 = unhex(testing::vecMsg2);
  Bytes type3 = msg2;
  type3[0] = 3;
  Bytes type1 = msg2;
  type1[0] = 1;
  // A stray every 100 ms for the whole five seconds.
  for (int i = 1; i < 50; ++i) {
    const auto at = std::chrono::milliseconds(100 * i);
    // The strays cover each skipped kind: the right host on the wrong port, an empty datagram, and
    // type bytes 1 and 3. They arrive every 100 ms from 100 ms to 4.9 s.
    switch (i % 4) {
      case 0: fake->Deliver(*base::ParseSockAddr("192.0.2.1:7001"), msg2, at); break;
      case 1: fake->Deliver(relay, Bytes{}, at); break;
      case 2: fake->Deliver(relay, type1, at); break;
      case 3: fake->Deliver(relay, type3, at); break;
    }
  }
  auto conn = run();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::ErrTimeout));
  EXPECT_EQ(sendTimes(), (std::vector<base::Duration>{0s, 1s, 2s, 3s, 4s}));
  EXPECT_EQ(clock.Steady() - start, 5s);
}

TEST_F(handshakeFixture, BadAnswerEndsTheHandshakeAtOnce) {
  Bytes bad = unhex(testing::vecMsg2);
  // Byte 40 lies past the type byte and the 32 bytes of e, inside the sealed payload, so
  // ReadMessage2 fails authentication.
  bad[40] ^= 0x10;
  answerSend(1, bad);
  fake->Deliver(relay, unhex(testing::vecMsg2), 1500ms);  // never reached
  auto conn = run();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(errAuthFailed)) << conn.error().Message();
  EXPECT_EQ(fake->sent().size(), 1u);
  // The bad reply is read at the first send's own time, so the clock never moves.
  EXPECT_EQ(clock.Steady() - start, 0s);
  EXPECT_EQ(fake->readDeadline(), std::nullopt);
}

TEST_F(handshakeFixture, DeadlineErrors) {
  // The first deadline cannot be set: nothing is sent.
  fake->deadlineSetsAllowed = 0;
  auto conn = run();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "setsockopt: no");
  EXPECT_TRUE(fake->sent().empty());

  // Later ones are ignored; the stale deadline then times every read out at
  // once, so the attempts run out before the overall deadline.
  fake->deadlineSetsAllowed = 1;
  // The one allowed setting gives the first read a deadline of 1 s. Each later read finds that
  // deadline already reached and does not advance the clock, so sends two to five all happen at 1
  // s.
  conn = run();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "noise handshake timed out");
  EXPECT_EQ(sendTimes(), (std::vector<base::Duration>{0s, 1s, 1s, 1s, 1s}));
}

TEST_F(handshakeFixture, ShortAnswerIsTheFrameworksError) {
  // This is 48 bytes: type 2 and 47 bytes of message, one short of the 32-byte e plus a 16-byte
  // tag.
  answerSend(1, Bytes(1 + 47, 2));
  auto conn = run();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(errMessageTooShort));
  EXPECT_EQ(conn.error().Message(), "noise: message is too short");
}

TEST(SplitStates, OrdersAndChecks) {
  auto a = std::make_unique<CipherState>(Key{1});
  auto b = std::make_unique<CipherState>(Key{2});
  CipherState* pa = a.get();
  // r->first must be the very object passed first.
  auto r = splitStates(true, std::move(a), std::move(b));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.get(), pa);
  auto missing = splitStates(true, nullptr, std::make_unique<CipherState>(Key{2}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "handshake did not produce cipher states");
}

TEST(Handshake, RandomEphemeralKeysDiffer) {
  auto priv = GenerateKeypair();
  auto srv = GenerateKeypair();
  ASSERT_TRUE(priv && srv);
  // No ephemeral key is given, so each state draws its own random one and the two messages 1
  // differ.
  auto h1 = initiatorState(*priv, srv->Public);
  auto h2 = initiatorState(*priv, srv->Public);
  ASSERT_TRUE(h1 && h2);
  Bytes m1, m2;
  ASSERT_TRUE(h1->WriteMessage1(m1, {}));
  ASSERT_TRUE(h2->WriteMessage1(m2, {}));
  EXPECT_EQ(m1.size(), message1Size);
  EXPECT_NE(m1, m2);
}

}  // namespace
}  // namespace tarvosel::noisetun
