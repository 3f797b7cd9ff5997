#include "internal/kcp/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/thread.h"
#include "internal/base/udp.h"
#include "internal/kcp/kcpecho.h"
#include "internal/kcp/lossylink.h"


#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TARVOSEL_KCP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TARVOSEL_KCP_SANITIZED 1
#endif
#endif

namespace tarvosel::kcp {
namespace {

// Sanitized builds look for races and bad accesses, which a shorter
// transfer finds as well; the full volume would only take minutes there.
#if defined(TARVOSEL_KCP_SANITIZED)
constexpr unsigned kVolumeShift = 3;
#else
constexpr unsigned kVolumeShift = 0;
#endif

// The tunnel's settings, as the tunnel applies them.
void Tune(Session& s) {
  s.SetStreamMode(true);
  s.SetWriteDelay(false);
  s.SetNoDelay(1, 10, 2, 1);
  s.SetWindowSize(256, 512);
  ASSERT_TRUE(s.SetMtu(1322));
  s.SetAckNoDelay(true);
}

// Byte i of the test stream: cheap to check without keeping 64 MiB around.
std::uint8_t StreamByte(std::uint64_t i) {
  std::uint64_t x = (i >> 3) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x >> (8 * (i & 7)));
}

// Closes the session when the time is up, so a stuck transfer fails
// instead of hanging the run.
class Watchdog {
 public:
  Watchdog(Session* s, std::chrono::seconds limit) : t_([this, s, limit] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, limit, [&] { return done_; })) {
        fired_ = true;
        lk.unlock();
        (void)s->Close();
      }
    }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  bool Fired() const { return fired_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread t_;
};

// The other end of the transport: our own session over the in-memory link,
// or the Go library's, as a child process on loopback.
class EchoPeer {
 public:
  virtual ~EchoPeer() = default;
  std::unique_ptr<base::PacketConn> conn;  // our end
  base::SockAddr remote;
};

class FakeEchoPeer final : public EchoPeer {
 public:
  FakeEchoPeer(std::uint32_t conv, const LinkOptions& opts) {
    auto ends = NewLossyLink(opts);
    conn = std::move(ends.a);
    remote = ends.addr_b;
    auto s = NewClientSession(conv, 10, 3, std::move(ends.b), ends.addr_a);
    EXPECT_TRUE(s);
    peer_ = std::move(*s);
    Tune(*peer_);
    echo_ = std::thread([this] {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto n = peer_->Read(buf);
        if (!n) return;
        if (!peer_->Write({buf.data(), *n})) return;
      }
    });
  }
  ~FakeEchoPeer() override {
    (void)peer_->Close();
    echo_.join();
  }

 private:
  std::unique_ptr<Session> peer_;
  std::thread echo_;
};

class GoEchoPeer final : public EchoPeer {
 public:
  static std::unique_ptr<GoEchoPeer> Start(double drop, std::string* why) {
    auto proc = KcpEchoProcess::Start(TARVOSEL_KCPECHO, drop);
    if (!proc) {
      *why = proc.error().Message();
      return nullptr;
    }
    auto sock = base::UdpSocket::Open(base::UdpSocket::Family::kIPv4Only);
    if (!sock) {
      *why = sock.error().Message();
      return nullptr;
    }
    (void)(*sock)->SetReadBuffer(4 << 20);
    (void)(*sock)->SetWriteBuffer(4 << 20);
    auto p = std::unique_ptr<GoEchoPeer>(new GoEchoPeer);
    p->remote = (*proc)->Addr();
    p->conn = std::move(*sock);
    p->proc_ = std::move(*proc);
    return p;
  }

 private:
  GoEchoPeer() = default;
  std::unique_ptr<KcpEchoProcess> proc_;
};

struct TransferCase {
  const char* name;
  bool go;
  double loss;
  double reorder;
  std::uint64_t bytes;
};

class KcpTransferTest : public ::testing::TestWithParam<TransferCase> {};

// One body, over the in-memory link and over the independent Go
// implementation: a stream echoed back is bit-exact.
TEST_P(KcpTransferTest, EchoIsBitExact) {
  TransferCase c = GetParam();
  c.bytes >>= kVolumeShift;
  const std::uint32_t conv = 0xC0DE0000u + static_cast<std::uint32_t>(c.bytes >> 20);
  std::unique_ptr<EchoPeer> peer;
  if (c.go) {
    std::string why;
    peer = GoEchoPeer::Start(c.loss, &why);
    if (!peer) GTEST_SKIP() << why;
  } else {
    peer = std::make_unique<FakeEchoPeer>(conv, LinkOptions{.seed = 42, .loss = c.loss, .reorder = c.reorder});
  }
  auto s = NewClientSession(conv, 10, 3, std::move(peer->conn), peer->remote);
  ASSERT_TRUE(s);
  Session& sess = **s;
  Tune(sess);
  Watchdog dog(&sess, std::chrono::seconds(120));

  std::atomic<bool> write_ok{true};
  std::thread writer([&] {
    std::vector<std::uint8_t> hdr(8), body(32760);
    std::uint64_t off = 0;
    while (off < c.bytes) {
      // A frame header and its payload in one write, as the multiplexer does.
      const std::uint64_t left = c.bytes - off;
      const std::size_t nh = static_cast<std::size_t>(std::min<std::uint64_t>(8, left));
      const std::size_t nb = static_cast<std::size_t>(std::min<std::uint64_t>(body.size(), left - nh));
      for (std::size_t i = 0; i < nh; ++i) hdr[i] = StreamByte(off + i);
      for (std::size_t i = 0; i < nb; ++i) body[i] = StreamByte(off + nh + i);
      const std::span<const std::uint8_t> parts[2] = {{hdr.data(), nh}, {body.data(), nb}};
      auto w = sess.WriteBuffers(parts);
      if (!w || *w != nh + nb) {
        write_ok = false;
        return;
      }
      off += nh + nb;
    }
  });
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t got = 0;
  std::uint64_t first_bad = UINT64_MAX;
  while (got < c.bytes) {
    auto n = sess.Read(buf);
    if (!n) {
      ADD_FAILURE() << "read after " << got << " bytes: " << n.error().Message();
      break;
    }
    for (std::size_t i = 0; i < *n && first_bad == UINT64_MAX; ++i) {
      if (buf[i] != StreamByte(got + i)) first_bad = got + i;
    }
    got += *n;
  }
  writer.join();
  EXPECT_FALSE(dog.Fired());
  EXPECT_TRUE(write_ok);
  EXPECT_EQ(got, c.bytes);
  EXPECT_EQ(first_bad, UINT64_MAX) << "first differing byte";
  if (c.loss > 0) {
    const auto counters = sess.GetCounters();
    EXPECT_GT(counters.retransmits + counters.fec_recovered, 0u);
  }
  EXPECT_TRUE(sess.Close());
}

INSTANTIATE_TEST_SUITE_P(
    KcpLinks, KcpTransferTest,
    ::testing::Values(TransferCase{"fake_clean", false, 0, 0, 64u << 20},
                      TransferCase{"fake_lossy", false, 0.05, 0.02, 16u << 20},
                      TransferCase{"go_clean", true, 0, 0, 64u << 20},
                      TransferCase{"go_lossy", true, 0.05, 0, 64u << 20}),
    [](const ::testing::TestParamInfo<TransferCase>& i) { return std::string(i.param.name); });

// A datagram connection whose reads fail on demand, as a broken socket's do,
// and whose writes can fail or be lost.
class BreakableConn final : public base::PacketConn {
 public:
  explicit BreakableConn(std::unique_ptr<base::PacketConn> inner) : inner_(std::move(inner)) {}
  void Break() {
    broken_ = true;
    (void)inner_->Close();
  }
  void BreakWrites() { writes_broken_ = true; }
  // The next n datagrams written vanish, as on a lossy link.
  void LoseNextWrites(int n) { lose_ = n; }
  base::Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, base::SockAddr* from) override {
    auto r = inner_->ReadFrom(buf, from);
    if (!r && broken_) return base::Fail(base::Error::New("read: network is down"));
    return r;
  }
  base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> d, const base::SockAddr& to) override {
    if (writes_broken_) return base::Fail(base::Error::New("write: no buffer space available"));
    for (int n = lose_.load(); n > 0;) {
      if (lose_.compare_exchange_weak(n, n - 1)) return d.size();
    }
    return inner_->WriteTo(d, to);
  }
  base::Status Close() override { return inner_->Close(); }
  base::SockAddr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Status SetReadDeadline(std::optional<base::SteadyTime> t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(std::optional<base::SteadyTime> t) override { return inner_->SetWriteDeadline(t); }

 private:
  std::unique_ptr<base::PacketConn> inner_;
  std::atomic<bool> broken_{false};
  std::atomic<bool> writes_broken_{false};
  std::atomic<int> lose_{0};
};

TEST(KcpSessionTest, TransportReadErrorReachesReadersAndWriters) {
  auto ends = NewLossyLink({});
  auto conn = std::make_unique<BreakableConn>(std::move(ends.a));
  BreakableConn* raw = conn.get();
  auto s = NewClientSession(7, 10, 3, std::move(conn), ends.addr_b);
  ASSERT_TRUE(s);
  Tune(**s);
  std::thread breaker([&] { raw->Break(); });
  std::uint8_t b[16];
  auto r = (*s)->Read(b);
  breaker.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read: network is down");
  auto w = (*s)->Write(std::vector<std::uint8_t>(10, 1));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "read: network is down");
  EXPECT_TRUE((*s)->Close());
}

TEST(KcpSessionTest, TransportWriteErrorReachesWriters) {
  auto ends = NewLossyLink({});
  auto conn = std::make_unique<BreakableConn>(std::move(ends.a));
  BreakableConn* raw = conn.get();
  auto s = NewClientSession(8, 10, 3, std::move(conn), ends.addr_b);
  ASSERT_TRUE(s);
  Tune(**s);
  raw->BreakWrites();
  // The failing send happens during a write's flush (or a tick's); the
  // writes after it report it. A writer blocked on the window wakes too.
  base::Result<std::size_t> w = std::size_t{0};
  for (int i = 0; i < 100000 && w; ++i) w = (*s)->Write(std::vector<std::uint8_t>(1000, 1));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "write: no buffer space available");
  EXPECT_TRUE((*s)->Close());
}

// Out of threads: no session and an error that says so; a reader that did
// start ends with the connection, which is closed.
TEST(KcpSessionTest, ThreadThatCannotStartFailsTheSession) {
  for (int spared : {0, 1}) {  // the reader, the updater
    SCOPED_TRACE(spared);
    auto ends = NewLossyLink({});
    base::RefuseThreadStartsForTest(1, spared);
    auto s = NewClientSession(10, 10, 3, std::move(ends.a), ends.addr_b);
    base::RefuseThreadStartsForTest(0);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with("kcp: start thread: ")) << s.error().Message();
  }
}

TEST(KcpSessionTest, CloseWakesBlockedReadersAndWritersAndIsIdempotent) {
  auto ends = NewLossyLink({});
  // Nobody reads the far end, so nothing is ever acknowledged: a write
  // beyond the send window must block until Close.
  auto s = NewClientSession(9, 10, 3, std::move(ends.a), ends.addr_b);
  ASSERT_TRUE(s);
  Tune(**s);
  EXPECT_TRUE((*s)->WriteReady());
  std::optional<base::Error> read_err, write_err;
  std::thread reader([&] {
    std::uint8_t b[16];
    auto r = (*s)->Read(b);
    if (!r) read_err = r.error();
  });
  std::thread writer([&] {
    std::vector<std::uint8_t> big(300 * 1290, 3);
    auto w = (*s)->Write(big);
    if (!w) write_err = w.error();
  });
  // Give both time to block; if they did not, the errors below catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The full window is what a caller that must not wait is told about.
  for (int i = 0; i < 1000 && (*s)->WriteReady(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE((*s)->WriteReady());
  EXPECT_TRUE((*s)->Close());
  EXPECT_FALSE((*s)->WriteReady());
  EXPECT_TRUE((*s)->Close());
  reader.join();
  writer.join();
  ASSERT_TRUE(read_err && write_err);
  EXPECT_TRUE(read_err->Is(base::ErrClosed));
  EXPECT_TRUE(write_err->Is(base::ErrClosed));
  std::uint8_t b[4];
  EXPECT_FALSE((*s)->Read(b));
}

// Two of our sessions over the in-memory link: `to` receives what `from` writes.
struct SessionPair {
  SessionPair() {
    auto ends = NewLossyLink({});
    auto a = NewClientSession(12, 10, 3, std::move(ends.a), ends.addr_b);
    auto b = NewClientSession(12, 10, 3, std::move(ends.b), ends.addr_a);
    EXPECT_TRUE(a && b);
    if (!a || !b) return;
    to = std::move(*a);
    from = std::move(*b);
    Tune(*to);
    Tune(*from);
  }
  std::unique_ptr<Session> to, from;
};

void WaitForPacketsIn(Session& s, std::uint64_t n) {
  for (int i = 0; i < 1000 && s.GetCounters().packets_in < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(KcpSessionTest, ReadWantWakesOnceTheWantedBytesAreThere) {
  SessionPair p;
  ASSERT_TRUE(p.to && p.from);
  std::vector<std::uint8_t> got(1000);
  base::Result<std::size_t> r = std::size_t{0};
  std::thread reader([&] { r = p.to->ReadWant(got, 300); });
  ASSERT_TRUE(p.from->Write(std::vector<std::uint8_t>(100, 1)));
  WaitForPacketsIn(*p.to, 1);
  ASSERT_TRUE(p.from->Write(std::vector<std::uint8_t>(200, 2)));
  reader.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 300u);
}

TEST(KcpSessionTest, ReadWantReturnsLessWhenTheReceiveQueueIsFull) {
  SessionPair p;
  ASSERT_TRUE(p.to && p.from);
  // A full receive queue closes the window: the wanted bytes could never
  // come, so the reader must take what is there.
  p.to->SetWindowSize(0, 4);
  Watchdog dog(p.to.get(), std::chrono::seconds(10));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(p.from->Write(std::vector<std::uint8_t>(10, 5)));
  std::vector<std::uint8_t> got(1000);
  auto r = p.to->ReadWant(got, 1000);
  ASSERT_TRUE(r);
  EXPECT_FALSE(dog.Fired());
  EXPECT_EQ(*r, 40u);
  // Draining the full queue reopens the window; the rest follows.
  std::size_t rest = 0;
  while (rest < 20) {
    auto more = p.to->Read(got);
    ASSERT_TRUE(more) << more.error().Message();
    rest += *more;
  }
  EXPECT_EQ(rest, 20u);
  EXPECT_FALSE(dog.Fired());
}

TEST(KcpSessionTest, ReadWantHandsOverWhatIsLeftWhenTheSessionCloses) {
  SessionPair p;
  ASSERT_TRUE(p.to && p.from);
  ASSERT_TRUE(p.from->Write(std::vector<std::uint8_t>(50, 1)));
  WaitForPacketsIn(*p.to, 1);
  std::vector<std::uint8_t> got(1000);
  base::Result<std::size_t> r = std::size_t{0};
  std::thread reader([&] { r = p.to->ReadWant(got, 500); });
  EXPECT_TRUE(p.to->Close());
  reader.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 50u);
  EXPECT_FALSE(p.to->Read(got));
}

// A lone write on an idle session sets its own retransmission timer: when
// its datagram is lost, the segment is sent again without any other traffic
// to wake the session.
TEST(KcpSessionTest, LostWriteOfAnIdleSessionIsSentAgain) {
  auto ends = NewLossyLink({});
  auto to = NewClientSession(13, 10, 3, std::move(ends.a), ends.addr_b);
  auto lossy = std::make_unique<BreakableConn>(std::move(ends.b));
  lossy->LoseNextWrites(1);
  auto from = NewClientSession(13, 10, 3, std::move(lossy), ends.addr_a);
  ASSERT_TRUE(to && from);
  Tune(**to);
  Tune(**from);
  Watchdog dog(to->get(), std::chrono::seconds(10));
  ASSERT_TRUE((*from)->Write(std::vector<std::uint8_t>(50, 9)));
  std::vector<std::uint8_t> got(100);
  auto r = (*to)->Read(got);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 50u);
  EXPECT_GE((*from)->GetCounters().retransmits, 1u);
}

TEST(KcpSessionTest, DropsDatagramsFromOtherSenders) {
  auto ends = NewLossyLink({});
  // The session believes the relay is somewhere else than where the link's
  // datagrams come from.
  auto s = NewClientSession(11, 10, 3, std::move(ends.a), base::SockAddr{base::IpAddr::V4(192, 0, 2, 1), 9});
  ASSERT_TRUE(s);
  std::vector<std::uint8_t> pkt(60, 0);
  pkt[4] = 81;
  ASSERT_TRUE(ends.b->WriteTo(pkt, ends.addr_a));
  for (int i = 0; i < 200 && (*s)->GetCounters().packets_in == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ((*s)->GetCounters().bad_packets, 1u);
}

}  // namespace
}  // namespace tarvosel::kcp
