#include "internal/smux/session.h"

#include <algorithm>
#include <cstring>

#include "internal/base/bytes.h"
#include "internal/base/format.h"
#include "internal/base/thread.h"

namespace tarvosel::smux {

const base::Error ErrBrokenPipe = base::Error::New("broken pipe");
const base::Error ErrGoAway = base::Error::New("stream id overflows, should start a new connection");
const base::Error ErrConsumed = base::Error::New("peer consumed more than sent");

namespace {

// Wire: the window we assume for a peer that has not announced one yet.
constexpr std::uint32_t kInitialPeerWindow = 262144;
// Open and close frames that cannot be written within this fail.
constexpr auto kOpenCloseTimeout = std::chrono::seconds(30);
// Ours: frames queued without a waiter (refusals of streams the relay
// opens). Past this a refusal is skipped rather than letting the peer grow
// our memory.
constexpr int kMaxAsyncPending = 1024;
// Ours: the reader's buffer over the transport.
constexpr std::size_t kReadBufSize = 65536;

}  // namespace

struct StreamState {
  explicit StreamState(std::uint32_t sid) : id(sid) {}
  const std::uint32_t id;
  std::mutex mu;
  std::condition_variable cv;  // readers and writers of this stream
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> p;
    std::size_t n;
  };
  std::deque<Chunk> buf;
  std::size_t headOff = 0;  // bytes of buf.front() already read
  std::size_t buffered = 0;
  bool finRecv = false;  // the peer closed its side
  bool closed = false;   // we closed the stream
  // Flow control, all modulo 2^32 as on the wire.
  std::uint32_t numRead = 0;
  std::uint32_t lastUpdate = 0;
  bool sentUpdate = false;
  std::uint32_t numWritten = 0;
  std::uint32_t peerConsumed = 0;
  std::uint32_t peerWindow = kInitialPeerWindow;
  // One writer at a time, so a stream's bytes are not interleaved.
  std::mutex writeMu;
};

struct Session::WriteReq {
  enum class State { kQueued, kWriting, kDone };
  FrameHeader hdr;
  std::span<const std::uint8_t> payload;
  bool control = false;
  bool async = false;
  State state = State::kQueued;
  std::optional<base::Error> err;
  std::condition_variable cv;
};

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> s, std::shared_ptr<StreamState> st)
    : session_(std::move(s)), st_(std::move(st)) {}

Stream::~Stream() {
  bool open;
  {
    std::lock_guard lk(st_->mu);
    open = !st_->closed;
  }
  if (open) (void)Close();
}

base::Result<std::size_t> Stream::Read(std::span<std::uint8_t> p) { return session_->streamRead(*st_, p); }
base::Result<std::size_t> Stream::Write(std::span<const std::uint8_t> p) {
  return session_->streamWrite(*st_, p);
}
base::Status Stream::Close() { return session_->streamClose(*st_); }
std::uint32_t Stream::ID() const { return st_->id; }

// ---- Session ----

base::Result<std::shared_ptr<Session>> Session::create(std::unique_ptr<base::ReadWriteCloser> conn,
                                                       const Config& cfg, const base::Clock& clock,
                                                       bool driven) {
  if (auto v = VerifyConfig(cfg); !v) {
    return base::Fail(v.error());
  }
  return std::shared_ptr<Session>(new Session(std::move(conn), cfg, clock, driven));
}

base::Result<std::shared_ptr<Session>> Session::Client(std::unique_ptr<base::ReadWriteCloser> conn,
                                                       const Config& cfg, const base::Clock& clock) {
  auto s = create(std::move(conn), cfg, clock, false);
  if (!s) return s;
  // Out of threads: no session (those tasks that started end with it).
  if (auto st = (*s)->start(); !st) return base::Fail(base::Errorf("smux: %w", st.error()));
  return s;
}

base::Result<std::shared_ptr<Session>> Session::DrivenClientForTest(
    std::unique_ptr<base::ReadWriteCloser> conn, const Config& cfg) {
  return create(std::move(conn), cfg, base::SystemClock(), true);
}

Session::Session(std::unique_ptr<base::ReadWriteCloser> conn, const Config& cfg,
                 const base::Clock& clock, bool driven)
    : cfg_(cfg),
      clock_(clock),
      driven_(driven),
      conn_(std::move(conn)),
      openCloseTimeout_(kOpenCloseTimeout),
      ctx_(base::Context::Background()),
      bucket_(static_cast<std::int64_t>(cfg.MaxReceiveBuffer)),
      rbuf_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufSize)) {
  auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = c;
  cancel_ = cancel;
}

base::Status Session::start() {
  auto reader = base::StartThread([this] { (void)recvLoop(); });
  if (!reader) return base::Fail(reader.error());
  reader_ = std::move(*reader);
  auto sender = base::StartThread([this] { sendLoop(); });
  if (!sender) return base::Fail(sender.error());
  sender_ = std::move(*sender);
  if (!cfg_.KeepAliveDisabled) {
    auto keepalive = base::StartThread([this] { keepaliveLoop(); });
    if (!keepalive) return base::Fail(keepalive.error());
    keepalive_ = std::move(*keepalive);
  }
  return {};
}

Session::~Session() {
  (void)Close();
  if (reader_.joinable()) reader_.join();
  if (sender_.joinable()) sender_.join();
  if (keepalive_.joinable()) keepalive_.join();
}

base::Status Session::Close() {
  if (closed_.exchange(true)) return base::Fail(ErrBrokenPipe);
  cancel_();
  (void)conn_->Close();
  {
    std::lock_guard lk(sendMu_);
    for (auto& [sid, q] : queues_) failQueuedLocked(q, ErrBrokenPipe);
    queues_.clear();
    ring_.clear();
    pendingNop_ = nullptr;
    sendCv_.notify_all();
  }
  notifyAllStreams();
  {
    std::lock_guard lk(bucketMu_);
    bucketCv_.notify_all();
  }
  return {};
}

void Session::SetNextStreamIdForTest(std::uint32_t lastUsed) {
  std::lock_guard lk(streamMu_);
  nextId_ = lastUsed;
}

std::size_t Session::NumStreams() const {
  std::lock_guard lk(streamMu_);
  return streams_.size();
}

void Session::notifyAllStreams() {
  std::lock_guard lk(streamMu_);
  for (auto& [sid, st] : streams_) {
    std::lock_guard slk(st->mu);
    st->cv.notify_all();
  }
}

std::optional<base::Error> Session::sendFailure() const {
  if (closed_.load()) return ErrBrokenPipe;
  std::lock_guard lk(errMu_);
  return writeErr_;
}

base::Result<std::unique_ptr<Stream>> Session::OpenStream() {
  if (closed_.load()) return base::Fail(ErrBrokenPipe);
  {
    // A session whose reader stopped would open streams that never receive
    // a byte; failing here lets the caller replace the session at once.
    std::lock_guard lk(errMu_);
    if (readErr_) return base::Fail(*readErr_);
    if (protoErr_) return base::Fail(*protoErr_);
    if (writeErr_) return base::Fail(*writeErr_);
  }
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lk(streamMu_);
    if (nextId_ + 2 > 0xFFFFFFFFull) return base::Fail(ErrGoAway);
    nextId_ += 2;
    st = std::make_shared<StreamState>(static_cast<std::uint32_t>(nextId_));
    // In the table before the open frame leaves, so an early answer of the
    // peer finds it.
    streams_[st->id] = st;
  }
  auto w = writeFrame(kCmdSyn, st->id, {}, true, std::chrono::steady_clock::now() + openCloseTimeout_.load());
  if (!w) {
    std::lock_guard lk(streamMu_);
    streams_.erase(st->id);
    return base::Fail(w.error());
  }
  if (closed_.load()) {
    std::lock_guard lk(streamMu_);
    streams_.erase(st->id);
    return base::Fail(ErrBrokenPipe);
  }
  return std::make_unique<Stream>(shared_from_this(), st);
}

// ---- reading ----

base::Status Session::readFull(std::span<std::uint8_t> p) {
  std::size_t got = 0;
  while (got < p.size()) {
    if (rpos_ < rend_) {
      std::size_t n = std::min(rend_ - rpos_, p.size() - got);
      std::memcpy(p.data() + got, rbuf_.get() + rpos_, n);
      rpos_ += n;
      got += n;
      continue;
    }
    // Saying how much is still missing lets the transport wake this loop
    // once per frame rather than once per arriving packet.
    if (p.size() - got >= kReadBufSize) {
      auto r = conn_->ReadWant(p.subspan(got), p.size() - got);
      if (!r) return base::Fail(r.error());
      got += *r;
      continue;
    }
    auto r = conn_->ReadWant({rbuf_.get(), kReadBufSize}, p.size() - got);
    if (!r) return base::Fail(r.error());
    rpos_ = 0;
    rend_ = *r;
  }
  return {};
}

base::Status Session::discard(std::size_t n) {
  std::uint8_t scratch[4096];
  while (n > 0) {
    std::size_t k = std::min(n, sizeof scratch);
    if (auto s = readFull({scratch, k}); !s) return s;
    n -= k;
  }
  return {};
}

void Session::stopReading(const base::Error& err, bool protocol) {
  {
    std::lock_guard lk(errMu_);
    if (protocol) {
      protoErr_ = err;
    } else {
      readErr_ = err;
    }
  }
  notifyAllStreams();
}

void Session::refuseIncoming(std::uint32_t sid) {
  // The relay never opens streams and we never accept one. Answering with a
  // close ends the peer's stream instead of parking it here, and nothing of
  // it ever waits in front of the reader.
  (void)writeFrameAsync(kCmdFin, sid, false, false);
}

bool Session::ReadFramesForTest() {
  // A session with its own reader task never lends it to a caller.
  if (!driven_) return false;
  {
    std::lock_guard lk(errMu_);
    if (readErr_ || protoErr_) return false;
  }
  return recvLoop();
}

bool Session::recvLoop() {
  std::array<std::uint8_t, kHeaderSize> hb{};
  for (;;) {
    {
      std::unique_lock lk(bucketMu_);
      // Only the driving caller's reads give a driven session's budget
      // back, and it cannot read while this waits.
      if (driven_ && bucket_.load() <= 0 && !closed_.load()) return true;
      bucketCv_.wait(lk, [&] { return bucket_.load() > 0 || closed_.load(); });
    }
    if (closed_.load()) return false;
    if (auto s = readFull(hb); !s) {
      stopReading(s.error(), false);
      return false;
    }
    frameSeen_.store(true);
    auto h = DecodeHeader(hb.data(), static_cast<std::uint8_t>(cfg_.Version));
    if (!h) {
      stopReading(h.error(), true);
      return false;
    }
    std::shared_ptr<StreamState> st;
    {
      std::lock_guard lk(streamMu_);
      auto it = streams_.find(h->sid);
      if (it != streams_.end()) st = it->second;
    }
    switch (h->cmd) {
      case kCmdNop:
        break;
      case kCmdSyn:
        if (!st) refuseIncoming(h->sid);
        break;
      case kCmdFin:
        if (st) {
          std::lock_guard lk(st->mu);
          st->finRecv = true;
          st->cv.notify_all();
        }
        break;
      case kCmdPsh: {
        if (h->length == 0) break;
        if (!st) {
          if (auto s = discard(h->length); !s) {
            stopReading(s.error(), false);
            return false;
          }
          break;
        }
        // Not zero-filled: the read overwrites all of it.
        StreamState::Chunk data{std::make_unique_for_overwrite<std::uint8_t[]>(h->length), h->length};
        if (auto s = readFull({data.p.get(), data.n}); !s) {
          stopReading(s.error(), false);
          return false;
        }
        std::lock_guard lk(st->mu);
        // A stream we closed meanwhile has already given its bytes back.
        if (st->closed) break;
        bucket_.fetch_sub(h->length);
        st->buffered += data.n;
        st->buf.push_back(std::move(data));
        st->cv.notify_all();
        break;
      }
      case kCmdUpd: {
        std::array<std::uint8_t, kUpdateSize> u{};
        if (auto s = readFull(u); !s) {
          stopReading(s.error(), false);
          return false;
        }
        if (st) {
          std::lock_guard lk(st->mu);
          st->peerConsumed = base::LoadLE32(u.data());
          st->peerWindow = base::LoadLE32(u.data() + 4);
          st->cv.notify_all();
        }
        break;
      }
      default:
        break;
    }
  }
}

void Session::returnTokens(std::int64_t n) {
  if (n <= 0) return;
  std::int64_t old = bucket_.fetch_add(n);
  if (old <= 0 && old + n > 0) {
    std::lock_guard lk(bucketMu_);
    bucketCv_.notify_all();
  }
}

// ---- sending ----

void Session::enqueueLocked(WriteReq* r) {
  SidQueue& q = queues_[r->hdr.sid];
  (r->control ? q.ctrl : q.data).push_back(r);
  if (!q.inRing) {
    q.inRing = true;
    ring_.push_back(r->hdr.sid);
  }
  sendCv_.notify_one();
}

void Session::removeQueuedLocked(WriteReq* r) {
  auto it = queues_.find(r->hdr.sid);
  if (it == queues_.end()) return;
  auto& dq = r->control ? it->second.ctrl : it->second.data;
  auto pos = std::find(dq.begin(), dq.end(), r);
  if (pos != dq.end()) dq.erase(pos);
  // An emptied queue stays in the ring; the sender drops it on its turn.
}

void Session::finishLocked(WriteReq* r, std::optional<base::Error> err) {
  r->state = WriteReq::State::kDone;
  r->err = std::move(err);
  if (r == pendingNop_) pendingNop_ = nullptr;
  if (r->async) {
    delete r;
    --asyncPending_;
  } else {
    r->cv.notify_one();
  }
}

void Session::failQueuedLocked(SidQueue& q, const base::Error& err) {
  for (auto* dq : {&q.ctrl, &q.data}) {
    for (WriteReq* r : *dq) finishLocked(r, err);
    dq->clear();
  }
}

void Session::withdrawQueued(std::uint32_t sid) {
  std::lock_guard lk(sendMu_);
  auto it = queues_.find(sid);
  if (it == queues_.end()) return;
  failQueuedLocked(it->second, ErrBrokenPipe);
  // The emptied queue stays in the ring; the sender drops it on its turn.
}

base::Status Session::writeFrame(std::uint8_t cmd, std::uint32_t sid,
                                 std::span<const std::uint8_t> payload, bool control,
                                 std::optional<base::SteadyTime> deadline) {
  WriteReq r;
  r.hdr = FrameHeader{static_cast<std::uint8_t>(cfg_.Version), cmd,
                      static_cast<std::uint16_t>(payload.size()), sid};
  r.payload = payload;
  r.control = control;
  std::unique_lock lk(sendMu_);
  if (auto e = sendFailure()) return base::Fail(*e);
  // A driven session has no sender, so its caller always writes.
  if (driven_ || (!deadline && !writing_ && ring_.empty())) {
    // Nothing waits and nobody writes: writing here saves a hand-off to the
    // sender and back, which is most of a small frame's latency.
    if (auto err = writeDirectLocked(lk, r.hdr, r.payload)) return base::Fail(*err);
    return {};
  }
  enqueueLocked(&r);
  while (r.state != WriteReq::State::kDone) {
    if (deadline && r.state == WriteReq::State::kQueued) {
      if (r.cv.wait_until(lk, *deadline) == std::cv_status::timeout &&
          r.state == WriteReq::State::kQueued) {
        removeQueuedLocked(&r);
        return base::Fail(base::ErrTimeout);
      }
    } else {
      r.cv.wait(lk);
    }
  }
  if (r.err) return base::Fail(*r.err);
  return {};
}

bool Session::writeFrameAsync(std::uint8_t cmd, std::uint32_t sid, bool control, bool keepalive) {
  // Nobody would take the frame from a driven session's queue.
  if (driven_) return writeFrame(cmd, sid, {}, control).has_value();
  std::lock_guard lk(sendMu_);
  if (closed_.load()) return false;
  if (!keepalive && asyncPending_ >= kMaxAsyncPending) return false;
  auto* r = new WriteReq;
  r->hdr = FrameHeader{static_cast<std::uint8_t>(cfg_.Version), cmd, 0, sid};
  r->control = control;
  r->async = true;
  ++asyncPending_;
  // The sender clears this when it takes the frame, so the ticker can tell
  // whether its last keep-alive is still waiting.
  if (keepalive) pendingNop_ = r;
  enqueueLocked(r);
  return true;
}

std::optional<base::Error> Session::writeDirectLocked(std::unique_lock<std::mutex>& lk, const FrameHeader& hdr,
                                                      std::span<const std::uint8_t> payload) {
  writing_ = true;
  lk.unlock();
  auto err = writeOne(hdr, payload, directScratch());
  lk.lock();
  writing_ = false;
  if (!ring_.empty()) sendCv_.notify_one();
  return err;
}

bool Session::writeKeepAliveDirect() {
  std::unique_lock lk(sendMu_);
  // Only when the frame would leave at once: the ticker also closes a dead
  // session, so it must never be the one waiting on a stalled transport.
  if (writing_ || !ring_.empty() || sendFailure() || !conn_->WriteReady()) return false;
  const FrameHeader hdr{static_cast<std::uint8_t>(cfg_.Version), kCmdNop, 0, 0};
  (void)writeDirectLocked(lk, hdr, {});
  return true;
}

std::span<std::uint8_t> Session::directScratch() {
  // Only the thread holding the writing role touches it.
  const std::size_t n = kHeaderSize + std::max<std::size_t>(cfg_.MaxFrameSize, kUpdateSize);
  if (!direct_) direct_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  return {direct_.get(), n};
}

std::optional<base::Error> Session::writeOne(const FrameHeader& hdr, std::span<const std::uint8_t> payload,
                                             std::span<std::uint8_t> scratch) {
  if (auto fail = sendFailure()) return fail;
  auto h = EncodeHeader(hdr);
  std::memcpy(scratch.data(), h.data(), kHeaderSize);
  if (!payload.empty()) std::memcpy(scratch.data() + kHeaderSize, payload.data(), payload.size());
  auto w = conn_->Write({scratch.data(), kHeaderSize + payload.size()});
  if (w) return std::nullopt;
  bool first = false;
  {
    std::lock_guard elk(errMu_);
    if (!writeErr_) {
      writeErr_ = w.error();
      first = true;
    }
  }
  // Writers stalled on the peer's window would otherwise wait for an update
  // that can no longer matter.
  if (first) notifyAllStreams();
  return w.error();
}

void Session::sendLoop() {
  std::vector<std::uint8_t> scratch(kHeaderSize + std::max<std::size_t>(cfg_.MaxFrameSize, kUpdateSize));
  std::unique_lock lk(sendMu_);
  for (;;) {
    sendCv_.wait(lk, [&] { return closed_.load() || (!ring_.empty() && !writing_); });
    if (ring_.empty()) return;  // closed and drained
    std::uint32_t sid = ring_.front();
    ring_.pop_front();
    auto it = queues_.find(sid);
    if (it == queues_.end()) continue;
    SidQueue& q = it->second;
    WriteReq* r = nullptr;
    if (!q.ctrl.empty()) {
      r = q.ctrl.front();
      q.ctrl.pop_front();
    } else if (!q.data.empty()) {
      r = q.data.front();
      q.data.pop_front();
    }
    if (q.ctrl.empty() && q.data.empty()) {
      queues_.erase(it);
    } else {
      ring_.push_back(sid);
    }
    if (!r) continue;
    if (r == pendingNop_) pendingNop_ = nullptr;
    r->state = WriteReq::State::kWriting;
    writing_ = true;
    lk.unlock();
    std::optional<base::Error> fail = writeOne(r->hdr, r->payload, scratch);
    lk.lock();
    writing_ = false;
    finishLocked(r, std::move(fail));
  }
}

void Session::keepaliveLoop() {
  auto now = clock_.Steady();
  auto nextPing = now + cfg_.KeepAliveInterval;
  auto nextCheck = now + cfg_.KeepAliveTimeout;
  for (;;) {
    if (!clock_.SleepUntil(ctx_, std::min(nextPing, nextCheck))) return;
    now = clock_.Steady();
    if (now >= nextPing) {
      while (nextPing <= now) nextPing += cfg_.KeepAliveInterval;
      // A keep-alive not written by the next tick is dropped: the new one
      // says the same.
      {
        std::lock_guard lk(sendMu_);
        if (pendingNop_ && pendingNop_->state == WriteReq::State::kQueued) {
          removeQueuedLocked(pendingNop_);
          delete pendingNop_;
          --asyncPending_;
        }
        pendingNop_ = nullptr;
      }
      // An idle session's keep-alive is written here when the transport
      // takes it at once: handing it to the sender would wake a second
      // thread every interval, for one 8-byte frame.
      if (!writeKeepAliveDirect()) (void)writeFrameAsync(kCmdNop, 0, true, true);
    }
    if (now >= nextCheck) {
      while (nextCheck <= now) nextCheck += cfg_.KeepAliveTimeout;
      if (!frameSeen_.exchange(false) && bucket_.load() > 0) {
        (void)Close();
        return;
      }
    }
  }
}

// ---- stream operations ----

base::Result<std::size_t> Session::streamRead(StreamState& st, std::span<std::uint8_t> p) {
  if (p.empty()) return std::size_t{0};
  std::unique_lock lk(st.mu);
  for (;;) {
    if (st.buffered > 0) break;
    if (st.closed) return base::Fail(ErrBrokenPipe);
    if (st.finRecv) return base::Fail(base::ErrEOF);
    if (closed_.load()) return base::Fail(ErrBrokenPipe);
    {
      std::lock_guard elk(errMu_);
      if (readErr_) return base::Fail(*readErr_);
      if (protoErr_) return base::Fail(*protoErr_);
    }
    // Nothing could wake a driven session's caller: the reader is its own.
    if (driven_) return base::Fail(base::ErrTimeout);
    st.cv.wait(lk);
  }
  std::size_t n = 0;
  while (n < p.size() && !st.buf.empty()) {
    auto& front = st.buf.front();
    std::size_t k = std::min(front.n - st.headOff, p.size() - n);
    std::memcpy(p.data() + n, front.p.get() + st.headOff, k);
    n += k;
    st.headOff += k;
    if (st.headOff == front.n) {
      st.buf.pop_front();
      st.headOff = 0;
    }
  }
  st.buffered -= n;
  st.numRead += static_cast<std::uint32_t>(n);
  bool update = !st.sentUpdate ||
                (st.numRead - st.lastUpdate) >= static_cast<std::uint32_t>(cfg_.MaxStreamBuffer / 2);
  std::uint32_t consumed = st.numRead;
  if (update) {
    st.sentUpdate = true;
    st.lastUpdate = consumed;
  }
  lk.unlock();
  returnTokens(static_cast<std::int64_t>(n));
  if (update) {
    std::array<std::uint8_t, kUpdateSize> u{};
    base::StoreLE32(u.data(), consumed);
    base::StoreLE32(u.data() + 4, static_cast<std::uint32_t>(cfg_.MaxStreamBuffer));
    // A failed update shows up on the next read or write of the stream.
    (void)writeFrame(kCmdUpd, st.id, u, true);
  }
  return n;
}

base::Result<std::size_t> Session::streamWrite(StreamState& st, std::span<const std::uint8_t> p) {
  std::lock_guard wl(st.writeMu);
  std::size_t sent = 0;
  while (sent < p.size()) {
    std::size_t win = 0;
    {
      std::unique_lock lk(st.mu);
      for (;;) {
        if (st.closed || closed_.load()) return base::Fail(ErrBrokenPipe);
        {
          std::lock_guard elk(errMu_);
          if (writeErr_) return base::Fail(*writeErr_);
        }
        auto inflight = static_cast<std::int32_t>(st.numWritten - st.peerConsumed);
        if (inflight < 0) return base::Fail(ErrConsumed);
        // The window is an unsigned 32-bit count: 2^31 and more is a wide
        // window, not a negative one.
        std::int64_t w = static_cast<std::int64_t>(st.peerWindow) - inflight;
        if (w > 0) {
          win = static_cast<std::size_t>(w);
          break;
        }
        // Window updates reach a driven session only through its caller.
        if (driven_) return base::Fail(base::ErrTimeout);
        st.cv.wait(lk);
      }
    }
    std::size_t n = std::min(win, p.size() - sent);
    while (n > 0) {
      std::size_t f = std::min(n, cfg_.MaxFrameSize);
      if (auto w = writeFrame(kCmdPsh, st.id, p.subspan(sent, f), false); !w) return base::Fail(w.error());
      {
        std::lock_guard lk(st.mu);
        st.numWritten += static_cast<std::uint32_t>(f);
        // Nothing of a write goes after the stream's close frame.
        if (st.closed && f < n) return base::Fail(ErrBrokenPipe);
      }
      sent += f;
      n -= f;
    }
  }
  return sent;
}

base::Status Session::streamClose(StreamState& st) {
  std::size_t unread;
  {
    std::lock_guard lk(st.mu);
    if (st.closed) return base::Fail(ErrBrokenPipe);
    st.closed = true;
    unread = st.buffered;
    st.buf.clear();
    st.headOff = 0;
    st.buffered = 0;
    st.cv.notify_all();
  }
  returnTokens(static_cast<std::int64_t>(unread));
  base::Status res = writeFrame(kCmdFin, st.id, {}, false,
                                std::chrono::steady_clock::now() + openCloseTimeout_.load());
  // The close frame waits behind the stream's queued data. When even it
  // could not be written in time, the peer takes nothing of this session,
  // and writers of a stream that is gone would otherwise wait as long as
  // the session lives: their frames are withdrawn and their writes fail.
  if (!res) withdrawQueued(st.id);
  {
    std::lock_guard lk(streamMu_);
    streams_.erase(st.id);
  }
  return res;
}

}  // namespace tarvosel::smux
