#include "internal/mabimsg/tap.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/format.h"

namespace tarvosel::mabimsg {
namespace detail {

// What a connection shares with the dispatch task: set once its close event
// has been dispatched, so that a batch a pump was still queueing then is
// dropped instead of bringing the closed connection's state back.
struct connShared {
  ConnInfo info;
  std::atomic<bool> closeDispatched{false};
};

struct event {
  std::shared_ptr<connShared> conn;
  bool closed = false;
  base::WallTime observed;
  std::vector<PacketNode> nodes;
  std::size_t size = 0;  // decodedSize(nodes), taken once by the producer
};

// The queue between the decoders and the dispatch task. The dispatch task
// takes everything queued in one go, so a burst of small frames costs one
// wake-up rather than one per frame. An event counts against the bounds until
// the dispatch task has handed it to the handlers (Release), not only while
// it waits here: otherwise the pumps refill the queue while the dispatch task
// works through what it took, and twice the bound is held.
class eventQueue {
 public:
  eventQueue(std::size_t capacity, std::size_t capacityBytes)
      : capacity_(capacity), capacityBytes_(capacityBytes) {}

  // Waits for room; false once the queue is closed.
  bool Push(event ev) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || hasRoom(ev.size); });
    if (closed_) return false;
    ++held_;
    heldBytes_ += ev.size;
    const bool wasEmpty = items_.empty();
    items_.push_back(std::move(ev));
    lk.unlock();
    if (wasEmpty) notEmpty_.notify_one();
    return true;
  }

  // Moves every queued event into out (which must be empty), waiting for
  // the first; false once the queue is closed and drained. The events stay
  // counted until each is released.
  bool TakeAll(std::deque<event>& out) {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    out.swap(items_);
    return true;
  }

  // The dispatch task is done with ev: its decoded messages are freed and
  // its room given back.
  void Release(event& ev) {
    const std::size_t size = ev.size;
    ev.nodes = {};
    {
      std::lock_guard lk(mu_);
      --held_;
      heldBytes_ -= size;
    }
    notFull_.notify_all();
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  // A batch wider than the whole byte bound still gets in, alone, so that a
  // connection is not stalled for good by one frame.
  bool hasRoom(std::size_t size) const {
    if (held_ >= capacity_) return false;
    return held_ == 0 || heldBytes_ + size <= capacityBytes_;
  }

  const std::size_t capacity_;
  const std::size_t capacityBytes_;
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<event> items_;
  std::size_t held_ = 0;       // queued or being dispatched
  std::size_t heldBytes_ = 0;  // their decoded size
  bool closed_ = false;
};

struct tapState {
  tapState(std::vector<std::shared_ptr<Handler>> h, const base::Clock& c)
      : handlers(std::move(h)), clock(c), events(eventBacklog, eventBacklogBytes) {}
  const std::vector<std::shared_ptr<Handler>> handlers;
  const base::Clock& clock;
  eventQueue events;
  std::atomic<std::uint64_t> nextConnID{0};
};

}  // namespace detail

namespace {

using detail::connShared;
using detail::event;
using detail::tapState;

class dirDecoder {
 public:
  dirDecoder(std::shared_ptr<tapState> t, std::shared_ptr<connShared> c, Direction dir)
      : t_(std::move(t)), conn_(std::move(c)), dir_(dir) {}

  base::Result<std::size_t> write(std::span<const std::uint8_t> p) {
    // Once the stream is out of step nothing after it can be framed; keep
    // reporting the failure but hold no more bytes.
    if (failed_) return base::Fail(*failed_);
    buf_.insert(buf_.end(), p.begin(), p.end());
    std::size_t pos = 0;  // consumed bytes at the front of buf_
    auto result = drain(pos);
    if (pos == buf_.size()) {
      buf_.clear();
    } else if (pos > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    if (!result) {
      failed_ = result.error();
      buf_.clear();
      buf_.shrink_to_fit();
      return base::Fail(result.error());
    }
    return p.size();
  }

 private:
  base::Status drain(std::size_t& pos) {
    for (;;) {
      const std::size_t avail = buf_.size() - pos;
      if (avail < minFrameSize) return {};
      const std::uint32_t size = base::LoadLE32(buf_.data() + pos + 1);
      if (size < minFrameSize || size > maxFrameSize) {
        if (dir_ == PeerToClient && streamOffset_ == 0 && !seedSkipped_) {
          seedSkipped_ = true;
          pos += seedLen;
          streamOffset_ = seedLen;
          continue;
        }
        return base::Fail(base::Errorf("%s: invalid transport frame size %d at stream offset %d",
                                       String(dir_), size, streamOffset_));
      }
      if (avail < size) return {};
      const std::uint64_t frameStart = streamOffset_;
      // A connection whose end the handlers have seen gets no more batches,
      // so its frames are only cut, not decoded.
      if (size > minFrameSize && !conn_->closeDispatched.load(std::memory_order_acquire)) {
        std::span<const std::uint8_t> payload(buf_.data() + pos + minFrameSize, size - minFrameSize);
        auto nodes = DiscoverPacketNodes(payload, dir_, {frameStart, frameStart + size},
                                         frameStart + minFrameSize, nextNodeID_);
        if (!nodes.empty()) {
          const std::size_t held = decodedSize(nodes);
          event ev{conn_, false, t_->clock.Now(), std::move(nodes), held};
          // Waits while the queue is full, by count or by size: the tee's own
          // bounded queue then overflows and detaches us, never the relay.
          t_->events.Push(std::move(ev));
        }
      }
      pos += size;
      streamOffset_ += size;
    }
  }

  std::shared_ptr<tapState> t_;
  std::shared_ptr<connShared> conn_;
  const Direction dir_;
  base::Bytes buf_;
  std::uint64_t streamOffset_ = 0;
  std::uint64_t nextNodeID_ = 0;
  bool seedSkipped_ = false;
  std::optional<base::Error> failed_;
};

class tapWriter final : public base::Writer {
 public:
  explicit tapWriter(dirDecoder& d) : d_(d) {}
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override { return d_.write(p); }

 private:
  dirDecoder& d_;
};

class conn final : public tap::Conn {
 public:
  conn(std::shared_ptr<tapState> t, ConnInfo info)
      : t_(std::move(t)),
        shared_(std::make_shared<connShared>()),
        c2s_(t_, shared_, ClientToPeer),
        s2c_(t_, shared_, PeerToClient),
        c2sWriter_(c2s_),
        s2cWriter_(s2c_) {
    shared_->info = std::move(info);
  }

  base::Writer& ClientToServer() override { return c2sWriter_; }
  base::Writer& ServerToClient() override { return s2cWriter_; }

  base::Status Close() override {
    // The tee calls this once; a second call must not end the connection
    // twice for the handlers.
    if (closed_.exchange(true)) return {};
    t_->events.Push(event{shared_, true, {}, {}, 0});
    return {};
  }

 private:
  std::shared_ptr<tapState> t_;
  std::shared_ptr<connShared> shared_;
  dirDecoder c2s_;
  dirDecoder s2c_;
  tapWriter c2sWriter_;
  tapWriter s2cWriter_;
  std::atomic<bool> closed_{false};
};

void deliver(const tapState& t, const event& ev) {
  connShared& c = *ev.conn;
  if (ev.closed) {
    c.closeDispatched.store(true, std::memory_order_release);
    for (const auto& h : t.handlers) h->OnConnClosed(c.info);
    return;
  }
  if (c.closeDispatched.load(std::memory_order_acquire)) return;  // late batch
  for (const auto& h : t.handlers) h->OnPackets(c.info, ev.observed, ev.nodes);
}

void dispatch(const std::shared_ptr<tapState>& t) {
  std::deque<event> batch;
  while (t->events.TakeAll(batch)) {
    for (event& ev : batch) {
      deliver(*t, ev);
      t->events.Release(ev);
    }
    batch.clear();
  }
}

}  // namespace

std::size_t decodedSize(const std::vector<PacketNode>& nodes) {
  // The vectors' whole capacity and every string too long to live inside
  // its element; allocator overhead is left out.
  std::size_t n = nodes.capacity() * sizeof(PacketNode);
  for (const PacketNode& node : nodes) {
    n += node.Elements.capacity() * sizeof(Element) +
         node.ChildNodeIDs.capacity() * sizeof(std::uint64_t);
    for (const Element& e : node.Elements) {
      n += e.NestedNodeIDs.capacity() * sizeof(std::uint64_t);
      if (e.Value.String.capacity() > std::string().capacity()) n += e.Value.String.capacity() + 1;
    }
  }
  return n;
}

std::optional<parsedTransportFrame> parseTransportFrame(std::span<const std::uint8_t> b,
                                                        std::uint64_t streamOffset) {
  if (b.size() < minFrameSize) return std::nullopt;
  const std::uint32_t size = base::LoadLE32(b.data() + 1);
  if (size < minFrameSize || b.size() < size) return std::nullopt;
  parsedTransportFrame f;
  f.streamOffset = streamOffset;
  f.proto = b[0];
  f.size = size;
  f.flags = b[5];
  f.frameRange = {streamOffset, streamOffset + size};
  f.payloadRange = {streamOffset + minFrameSize, streamOffset + size};
  return f;
}

Tap::Tap(std::shared_ptr<detail::tapState> state) : state_(std::move(state)) {
  dispatcher_ = std::thread([s = state_] { dispatch(s); });
}

Tap::~Tap() {
  // Lets the dispatch task finish what is queued, then joins it; decoders
  // that outlive the Tap find the queue closed and queue nothing.
  state_->events.Close();
  if (dispatcher_.joinable()) dispatcher_.join();
}

std::unique_ptr<tap::Conn> Tap::NewConn(const std::string& dest) {
  const std::uint64_t id = state_->nextConnID.fetch_add(1) + 1;
  return std::make_unique<conn>(state_, ConnInfo{id, dest});
}

std::unique_ptr<Tap> NewTap(std::vector<std::shared_ptr<Handler>> handlers,
                            const base::Clock& clock) {
  auto state = std::make_shared<detail::tapState>(std::move(handlers), clock);
  return std::unique_ptr<Tap>(new Tap(std::move(state)));
}

}  // namespace tarvosel::mabimsg
