#include "internal/kcp/session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/thread.h"
#include "internal/base/wake_timer.h"
#include "internal/kcp/fec.h"
#include "internal/kcp/kcp.h"

namespace tarvosel::kcp {

namespace {

// The KCP clock: milliseconds since the program started, modulo 2^32.
const auto kProcessStart = std::chrono::steady_clock::now();

std::uint32_t NowMs() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kProcessStart)
          .count());
}

// Ours: output packets that may wait to be sent; more are dropped and left
// to retransmission.
constexpr std::size_t kSendQueueLimit = 2048;
// Ours: segments a blocked write may queue at once beyond the window room.
constexpr std::size_t kWriteChunkSegments = 32;
// Ours: datagrams the reader takes from the connection in one call.
constexpr std::size_t kReadBatch = 32;
// Ours: acks for full in-order segments that may wait for more before they
// go out on their own (they go at once with any output, and at the next
// tick at the latest).
constexpr std::size_t kAckBatch = 8;
// Ours: queued segments that wait for this much window room before an
// acknowledgement sends them (see readLoop).
constexpr std::size_t kSendBatch = 16;

bool SameAddr(const base::SockAddr& a, const base::SockAddr& b) {
  const base::IpAddr ia = a.ip.is4or4in6() ? a.ip.Unmap() : a.ip;
  const base::IpAddr ib = b.ip.is4or4in6() ? b.ip.Unmap() : b.ip;
  return ia == ib && a.port == b.port;
}

struct Packet {
  std::size_t len = 0;
  std::array<std::uint8_t, kMaxPacket> data;
};

}  // namespace

struct Session::Impl final : public KcpOutput, public FecSink {
  Impl(std::uint32_t conv_id, std::unique_ptr<base::PacketConn> c, base::SockAddr r)
      : conv(conv_id), kcp(conv_id, this), conn(std::move(c)), remote(std::move(r)) {}

  const std::uint32_t conv;

  // --- under mu ---
  std::mutex mu;
  std::condition_variable read_cv, write_cv;
  int read_waiters = 0, write_waiters = 0;
  // The fewest bytes any waiting reader wants; may be lower than any
  // current waiter wants (a spare wake-up), never higher.
  std::size_t read_want = 1;
  // When the updater's timer fires next; none while KCP is idle, when the
  // updater sleeps until something ends the idleness.
  std::optional<std::chrono::steady_clock::time_point> update_due;
  Kcp kcp;
  std::unique_ptr<FecEncoder> enc;
  std::unique_ptr<FecDecoder> dec;
  bool closed = false;
  bool write_delay = false;
  bool ack_nodelay = false;
  std::optional<base::Error> read_err, write_err;
  std::uint32_t out_now = 0;           // clock of the output being built
  std::vector<Packet*> out_batch;      // built, not yet handed to the sender
  std::vector<Packet*> spare;          // empty packets for the next outputs
  KcpInputResult in_acc;               // what the datagrams being read did

  // --- the packet sender's queue, under smu ---
  // Whichever thread produced output hands it on itself once it has let go
  // of mu, unless another thread is already handing packets on, which then
  // takes these too. Packets leave in the order KCP made them, and no
  // thread has to be woken per packet (on loopback the wake-ups cost more
  // than the protocol).
  std::mutex smu;
  std::vector<Packet*> pending;
  std::vector<Packet*> free_list;
  std::vector<std::unique_ptr<Packet>> all_packets;
  bool sending = false;
  std::vector<Packet*> send_batch;  // owned by the thread that is sending
  std::vector<std::span<const std::uint8_t>> send_views;  // likewise

  std::mutex write_mu;  // one Write at a time, so a write's bytes stay together
  std::mutex close_mu;
  bool close_done = false;

  // The updater sleeps on it. Other threads move its deadline with a system
  // call instead of waking the updater just to start a timed wait: on an
  // idle session that wake-up, and the one after an acknowledgement that had
  // already come, were most of what a keep-alive cost.
  std::unique_ptr<base::WakeTimer> timer;

  std::unique_ptr<base::PacketConn> conn;
  const base::SockAddr remote;
  std::thread reader, updater;

  std::atomic<std::uint64_t> packets_in{0}, packets_out{0}, bytes_in{0}, bytes_out{0};
  std::atomic<std::uint64_t> send_drops{0}, bad_packets{0}, parity_out{0};

  // KcpOutput: frame the packet, copy it into a sender packet.
  void OnOutput(std::uint8_t* buf, std::size_t headroom, std::size_t kcp_len) override {
    std::size_t total;
    std::uint8_t* start;
    if (enc) {
      start = buf + headroom - kFecHeaderSizePlus2;
      total = enc->EncodeData(start, kcp_len, out_now);
    } else {
      start = buf + headroom;
      total = kcp_len;
    }
    queuePacket({start, total});
    if (enc) {
      for (int k = 0; k < enc->ParityCount(); ++k) {
        queuePacket(enc->Parity(k));
        parity_out.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  void queuePacket(std::span<const std::uint8_t> bytes) {
    if (spare.empty()) refillSpare();
    Packet* p = spare.back();
    spare.pop_back();
    std::memcpy(p->data.data(), bytes.data(), bytes.size());
    p->len = bytes.size();
    out_batch.push_back(p);
  }

  void refillSpare() {
    {
      std::lock_guard lk(smu);
      const std::size_t take = std::min<std::size_t>(free_list.size(), 64);
      spare.insert(spare.end(), free_list.end() - static_cast<std::ptrdiff_t>(take), free_list.end());
      free_list.resize(free_list.size() - take);
      if (spare.empty()) {
        all_packets.push_back(std::make_unique<Packet>());
        spare.push_back(all_packets.back().get());
      }
    }
  }

  // Queues the built packets for sending, in order; drain() sends them.
  void publish() {
    if (out_batch.empty()) return;
    {
      std::lock_guard lk(smu);
      for (Packet* p : out_batch) {
        if (pending.size() >= kSendQueueLimit) {
          send_drops.fetch_add(1, std::memory_order_relaxed);
          free_list.push_back(p);
        } else {
          pending.push_back(p);
        }
      }
    }
    out_batch.clear();
  }

  // Sends what is pending unless another thread already is. Called without
  // mu: a send may block briefly and must not stall input or writes.
  void drain() {
    {
      std::lock_guard lk(smu);
      if (sending || pending.empty()) return;
      sending = true;
    }
    for (;;) {
      {
        std::lock_guard lk(smu);
        free_list.insert(free_list.end(), send_batch.begin(), send_batch.end());
        send_batch.clear();
        if (pending.empty()) {
          sending = false;
          return;
        }
        send_batch.swap(pending);
      }
      send_views.clear();
      std::size_t bytes = 0;
      for (Packet* p : send_batch) {
        send_views.emplace_back(p->data.data(), p->len);
        bytes += p->len;
      }
      // One call for the whole batch: on loopback and fast links the system
      // call per datagram is a large share of the transport's cost.
      if (auto r = conn->WriteBatch(send_views, remote); r) {
        packets_out.fetch_add(send_views.size(), std::memory_order_relaxed);
        bytes_out.fetch_add(bytes, std::memory_order_relaxed);
      } else {
        std::lock_guard lk(mu);
        if (!write_err && !closed) write_err = r.error();
        write_cv.notify_all();
      }
    }
  }

  // The ms until KCP next needs a flush.
  std::uint32_t flushLocked(bool ack_only) {
    out_now = NowMs();
    const std::uint32_t next = kcp.Flush(out_now, ack_only);
    publish();
    return next;
  }

  // FecSink: one KCP packet out of the datagram being read.
  void OnKcpPacket(std::span<const std::uint8_t> pkt, bool direct) override {
    const KcpInputResult r = kcp.Input(pkt, direct, out_now);
    if (r.malformed) bad_packets.fetch_add(1, std::memory_order_relaxed);
    in_acc.una_advanced |= r.una_advanced;
    in_acc.fast_resend_due |= r.fast_resend_due;
    in_acc.acks_pending |= r.acks_pending;
    in_acc.ack_urgent |= r.ack_urgent;
  }

  // Has the updater flush within ms, or not at all while KCP is idle: an
  // idle session needs no ticks (they would send nothing). The timer only
  // ever moves earlier here; the updater sets the next deadline itself each
  // time it has flushed.
  void scheduleUpdate(std::uint32_t ms) {
    if (kcp.Idle()) {
      if (update_due) {
        timer->Disarm();
        update_due.reset();
      }
      return;
    }
    const auto t = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (update_due && *update_due <= t) return;
    update_due = t;
    timer->Arm(t);
  }

  // Whether a reader that wants `want` bytes should go on: so many are
  // readable, or some are and no more can come before it reads.
  bool enoughToRead(std::size_t want) const {
    const std::size_t n = kcp.Readable();
    return n > 0 && (n >= want || kcp.RecvQueueFull());
  }

  void wakeWriters() {
    if (write_waiters > 0) write_cv.notify_all();
  }

  // Whether a writer waiting for the window should be woken: once a chunk's
  // worth of segments has left it (or all of them), not at every
  // acknowledgement, so a bulk writer wakes once per chunk and not once per
  // read batch; what stays in flight meanwhile keeps the link busy.
  bool writerRoom() const {
    const std::size_t wnd = kcp.SndWnd(), waiting = kcp.WaitSnd();
    if (waiting >= wnd) return false;
    return waiting == 0 || wnd - waiting >= std::min(kWriteChunkSegments, wnd / 2);
  }

  void readLoop() {
    // Every datagram already waiting is taken in one call and fed in under
    // one hold of the lock; each is still handled as if it came alone.
    std::vector<std::array<std::uint8_t, kMaxPacket>> bufs(kReadBatch);
    std::vector<base::PacketConn::Datagram> dgrams(kReadBatch);
    for (std::size_t i = 0; i < kReadBatch; ++i) dgrams[i].buf = bufs[i];
    for (;;) {
      auto got = conn->ReadBatch(dgrams);
      if (!got) {
        std::lock_guard lk(mu);
        if (!closed) read_err = got.error();
        read_cv.notify_all();
        write_cv.notify_all();
        return;
      }
      std::unique_lock lk(mu);
      if (closed) return;
      in_acc = {};
      for (std::size_t i = 0; i < *got; ++i) inputLocked(dgrams[i]);
      // The output that the batch calls for goes out once, after all of it:
      // the datagrams arrived together, and the acks for all of them then
      // share packets instead of costing one datagram (and its share of
      // parity) each, on both ends. What is left waits for the next tick.
      //
      // Segments queued behind a full window go once a batch of them fits:
      // the relay acknowledges every datagram on its own, and a send for each
      // segment that an acknowledgement lets in would cost a system call and
      // a wake-up of the relay per datagram. The window stays full enough
      // that the link never idles meanwhile, and the ticks send the rest.
      std::uint32_t next = kcp.Interval();
      const bool send_due = !kcp.SendQueued() || kcp.SendBatchFits(kSendBatch);
      if (in_acc.fast_resend_due || (in_acc.una_advanced && send_due)) {
        next = flushLocked(false);
      } else if (ack_nodelay && in_acc.acks_pending &&
                 (in_acc.ack_urgent || kcp.AckListSize() >= kAckBatch)) {
        // A bulk stream's datagrams trickle in one or two per read; an ack
        // datagram for each read would cost a sealed datagram, its share of
        // parity and a send, at both ends, for every other datagram
        // received. Acks the peer needs at once still go at once.
        flushLocked(true);
      }
      // The acknowledgement of the last segment in flight cancels its
      // retransmission timer here, so the updater is not woken for nothing.
      scheduleUpdate(next);
      // The waiters are woken once mu is let go: woken under it, each would
      // first block on the lock this thread still holds.
      const bool wake_readers = read_waiters > 0 && enoughToRead(read_want);
      const bool wake_writers = write_waiters > 0 && writerRoom();
      lk.unlock();
      if (wake_readers) read_cv.notify_all();
      if (wake_writers) write_cv.notify_all();
      drain();
    }
  }

  // One datagram from the connection, under mu; what it calls for is
  // gathered in in_acc.
  void inputLocked(const base::PacketConn::Datagram& d) {
    packets_in.fetch_add(1, std::memory_order_relaxed);
    bytes_in.fetch_add(d.len, std::memory_order_relaxed);
    if (d.from.ip.valid() && !SameAddr(d.from, remote)) {
      // Only the relay speaks on this session.
      bad_packets.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::span<const std::uint8_t> pkt(d.buf.data(), d.len);
    out_now = NowMs();
    if (dec) {
      dec->Input(pkt, *this);
    } else {
      OnKcpPacket(pkt, true);
    }
  }

  void updateLoop() {
    std::unique_lock lk(mu);
    while (!closed) {
      // Whatever deadline was set, this flush is the one it asked for.
      update_due.reset();
      scheduleUpdate(std::max<std::uint32_t>(flushLocked(false), 1));
      lk.unlock();
      drain();
      timer->Wait();
      lk.lock();
    }
  }

  std::optional<base::Error> writeBlocker() const {
    if (closed) return base::ErrClosed;
    if (write_err) return write_err;
    // Without a reader nothing will ever be acknowledged again; a writer
    // waiting for window room would wait forever.
    if (read_err) return read_err;
    return std::nullopt;
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() { (void)Close(); }

base::Result<std::unique_ptr<Session>> NewClientSession(std::uint32_t conv, int dataShards,
                                                        int parityShards,
                                                        std::unique_ptr<base::PacketConn> conn,
                                                        base::SockAddr remote) {
  if (!conn) return base::Fail(base::Error::New("kcp: no datagram connection"));
  auto impl = std::make_unique<Session::Impl>(conv, std::move(conn), std::move(remote));
  if (dataShards > 0 && parityShards > 0) {
    auto enc = FecEncoder::New(dataShards, parityShards);
    if (!enc) return base::Fail(enc.error());
    auto dec = FecDecoder::New(dataShards, parityShards);
    if (!dec) return base::Fail(dec.error());
    impl->enc = std::move(*enc);
    impl->dec = std::move(*dec);
    impl->kcp.SetHeadroom(kFecHeaderSizePlus2);
  }
  impl->kcp.SetMtu(1400 - (impl->enc ? kFecHeaderSizePlus2 : 0));
  impl->out_batch.reserve(kSendQueueLimit);
  auto timer = base::WakeTimer::New();
  if (!timer) return base::Fail(base::Errorf("kcp: %w", timer.error()));
  impl->timer = std::move(*timer);
  Session::Impl* p = impl.get();
  // Out of threads: this session fails, the program goes on.
  auto reader = base::StartThread([p] { p->readLoop(); });
  if (!reader) return base::Fail(base::Errorf("kcp: %w", reader.error()));
  p->reader = std::move(*reader);
  auto updater = base::StartThread([p] { p->updateLoop(); });
  if (!updater) {
    // The reader that did start ends with the connection it is reading.
    {
      std::lock_guard lk(p->mu);
      p->closed = true;
    }
    (void)p->conn->Close();
    p->reader.join();
    return base::Fail(base::Errorf("kcp: %w", updater.error()));
  }
  p->updater = std::move(*updater);
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

base::Result<std::size_t> Session::Read(std::span<std::uint8_t> p) {
  return ReadWant(p, 1);
}

base::Result<std::size_t> Session::ReadWant(std::span<std::uint8_t> p, std::size_t want) {
  Impl& s = *impl_;
  want = std::clamp<std::size_t>(want, 1, std::max<std::size_t>(p.size(), 1));
  std::unique_lock lk(s.mu);
  for (;;) {
    // A session that has ended hands out what it still has at once.
    const bool ending = s.read_err || s.closed;
    if (s.kcp.Readable() > 0 && (ending || s.enoughToRead(want))) {
      if (p.empty()) return std::size_t{0};
      const bool was_full = s.kcp.RecvQueueFull();
      const std::size_t n = s.kcp.Recv(p);
      // A drained full queue owes the peer a window tell, at once: the
      // updater may be asleep until a retransmission far off.
      if (was_full) s.scheduleUpdate(0);
      return n;
    }
    if (s.read_err) return base::Fail(*s.read_err);
    if (s.closed) return base::Fail(base::ErrClosed);
    if (p.empty()) return std::size_t{0};
    s.read_want = s.read_waiters > 0 ? std::min(s.read_want, want) : want;
    ++s.read_waiters;
    s.read_cv.wait(lk);
    if (--s.read_waiters == 0) s.read_want = 1;
  }
}

base::Result<std::size_t> Session::Write(std::span<const std::uint8_t> p) {
  const std::span<const std::uint8_t> one[1] = {p};
  return WriteBuffers(one);
}

base::Result<std::size_t> Session::WriteBuffers(std::span<const std::span<const std::uint8_t>> bufs) {
  Impl& s = *impl_;
  std::lock_guard wl(s.write_mu);
  std::unique_lock lk(s.mu);
  std::size_t total = 0;
  std::size_t bi = 0, off = 0;
  auto skipEmpty = [&] {
    while (bi < bufs.size() && off == bufs[bi].size()) {
      ++bi;
      off = 0;
    }
  };
  skipEmpty();
  for (;;) {
    if (auto e = s.writeBlocker()) return base::Fail(*e);
    if (bi == bufs.size()) return total;
    const std::size_t snd_wnd = s.kcp.SndWnd();
    std::size_t waitsnd = s.kcp.WaitSnd();
    if (waitsnd < snd_wnd) {
      // Queue what the window has room for, and at least a multiplexer
      // frame's worth, so a writer wakes once per frame rather than once
      // per acknowledged segment; a huge write still never parks its whole
      // length in the queue.
      std::size_t room = std::max<std::size_t>(snd_wnd - waitsnd, kWriteChunkSegments) * s.kcp.Mss();
      while (bi < bufs.size() && room > 0) {
        const std::size_t take = std::min(bufs[bi].size() - off, room);
        s.kcp.Send(bufs[bi].subspan(off, take));
        off += take;
        total += take;
        room -= take;
        skipEmpty();
      }
      waitsnd = s.kcp.WaitSnd();
      if (!s.write_delay || waitsnd >= snd_wnd) {
        // The retransmission timer of what this sends is set here, without
        // waking the updater.
        s.scheduleUpdate(s.flushLocked(false));
        lk.unlock();
        s.drain();
        lk.lock();
      } else {
        // Held for the next tick; a session that was idle has none due.
        s.scheduleUpdate(s.update_due ? s.kcp.Interval() : 0);
      }
      continue;
    }
    ++s.write_waiters;
    s.write_cv.wait(lk);
    --s.write_waiters;
  }
}

bool Session::WriteReady() const {
  Impl& s = *impl_;
  std::lock_guard lk(s.mu);
  return !s.writeBlocker() && s.kcp.WaitSnd() < s.kcp.SndWnd();
}

base::Status Session::Close() {
  Impl& s = *impl_;
  std::lock_guard cl(s.close_mu);
  if (s.close_done) return {};
  s.close_done = true;
  {
    std::lock_guard lk(s.mu);
    s.flushLocked(false);
    s.closed = true;
  }
  s.read_cv.notify_all();
  s.write_cv.notify_all();
  s.timer->Fire();
  if (s.updater.joinable()) s.updater.join();
  // The last output goes out before the connection does. Another thread may
  // still be sending; wait for it so nothing writes to a closed connection.
  for (;;) {
    s.drain();
    {
      std::lock_guard lk(s.smu);
      if (!s.sending && s.pending.empty()) break;
    }
    std::this_thread::yield();
  }
  auto st = s.conn->Close();
  if (s.reader.joinable()) s.reader.join();
  return st;
}

void Session::SetStreamMode(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->kcp.SetStreamMode(on);
}

void Session::SetWriteDelay(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->write_delay = on;
}

void Session::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  std::lock_guard lk(impl_->mu);
  impl_->kcp.SetNoDelay(nodelay, interval, resend, nc);
}

void Session::SetWindowSize(int snd, int rcv) {
  std::lock_guard lk(impl_->mu);
  impl_->kcp.SetWindowSize(snd > 0 ? static_cast<std::uint32_t>(snd) : 0,
                           rcv > 0 ? static_cast<std::uint32_t>(rcv) : 0);
  impl_->wakeWriters();
}

bool Session::SetMtu(int mtu) {
  std::lock_guard lk(impl_->mu);
  const std::size_t head = impl_->enc ? kFecHeaderSizePlus2 : 0;
  if (mtu <= 0 || static_cast<std::size_t>(mtu) > kMaxPacket ||
      static_cast<std::size_t>(mtu) <= head + kOverhead) {
    return false;
  }
  return impl_->kcp.SetMtu(static_cast<std::size_t>(mtu) - head);
}

void Session::SetAckNoDelay(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->ack_nodelay = on;
}

std::uint32_t Session::Conv() const {
  return impl_->conv;
}

Session::Counters Session::GetCounters() const {
  Impl& s = *impl_;
  Counters c;
  c.packets_in = s.packets_in.load();
  c.packets_out = s.packets_out.load();
  c.bytes_in = s.bytes_in.load();
  c.bytes_out = s.bytes_out.load();
  c.send_queue_drops = s.send_drops.load();
  c.bad_packets = s.bad_packets.load();
  c.fec_parity_out = s.parity_out.load();
  std::lock_guard lk(s.mu);
  const auto& kc = s.kcp.counters();
  c.retransmits = kc.retransmits + kc.fast_resends + kc.early_resends;
  if (s.dec) c.fec_recovered = s.dec->counters().recovered;
  return c;
}

}  // namespace tarvosel::kcp
