// The game-traffic observer: the relay's tee writes copies of each game
// connection's bytes into the two direction decoders of a connection made
// here; each decoder cuts transport frames, decodes their messages and queues
// one event per frame that yields any; one dispatch task hands the events to
// the handlers in a fixed order.
//
// Transport frame, as read from either direction's stream (no gaps):
//
//   0  1  proto (not interpreted)
//   1  4  size: whole frame incl. these 6 bytes, u32 LITTLE-endian,
//         6 <= size <= 1048582
//   5  1  flags (not interpreted)
//   6  .. payload: one game message at its start, or nothing when size is 6
//
// The server-to-client stream may begin with a 4-byte seed that is not a
// frame; it is dropped once when the very first header has an invalid size.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/mabimsg/node.h"
#include "internal/tap/observer.h"

namespace tarvosel::mabimsg {

// Observed-connection number (1, 2, 3, ... in order of creation) and the
// destination text the relay gave ("a.b.c.d:port").
struct ConnInfo {
  std::uint64_t ID = 0;
  std::string Dest;
  bool operator==(const ConnInfo&) const = default;
};

// A consumer of decoded messages. Both calls run on the observer's single
// dispatch task, one at a time; a handler only reads the nodes.
class Handler {
 public:
  virtual ~Handler() = default;
  // The connection ended. Nothing of it is dispatched afterwards.
  virtual void OnConnClosed(const ConnInfo& conn) = 0;
  // One frame's messages, top-level first, in ascending NodeID. observed is
  // the local wall-clock time at which the frame completed.
  virtual void OnPackets(const ConnInfo& conn, base::WallTime observed,
                         const std::vector<PacketNode>& nodes) = 0;
};

inline constexpr std::uint32_t maxFrameSize = 1048582;
inline constexpr std::uint32_t minFrameSize = 6;
inline constexpr std::size_t seedLen = 4;
// What the observer may hold of decoded batches, counted from the moment a
// decoder queues one until the dispatch task has handed it to every handler:
// at most this many, and at most this many bytes of decoded trees (ours,
// tunable), so a burst of wide frames is refused, not buffered. One batch
// larger than the byte bound is let in when nothing else is held.
inline constexpr std::size_t eventBacklog = 256;
inline constexpr std::size_t eventBacklogBytes = std::size_t{32} << 20;

// The heap a batch of decoded messages takes, as the bound above counts it.
std::size_t decodedSize(const std::vector<PacketNode>& nodes);

struct parsedTransportFrame {
  std::uint64_t streamOffset = 0;
  std::uint8_t proto = 0;
  std::uint32_t size = 0;
  std::uint8_t flags = 0;
  ByteRange frameRange;
  ByteRange payloadRange;
};

// The frame at the start of b (which lies at streamOffset in its stream), or
// nullopt when the size is below 6 or b is shorter than the size.
std::optional<parsedTransportFrame> parseTransportFrame(std::span<const std::uint8_t> b,
                                                        std::uint64_t streamOffset);

namespace detail {
struct tapState;
}

// The observer of one run. Implements tap::Factory. Destroying it stops the
// dispatch task after the events already queued; conns that outlive it
// decode into nothing.
class Tap final : public tap::Factory {
 public:
  ~Tap() override;
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Never returns nullptr; queues nothing.
  std::unique_ptr<tap::Conn> NewConn(const std::string& dest) override;

 private:
  friend std::unique_ptr<Tap> NewTap(std::vector<std::shared_ptr<Handler>>, const base::Clock&);
  explicit Tap(std::shared_ptr<detail::tapState> state);
  std::shared_ptr<detail::tapState> state_;
  std::thread dispatcher_;
};

// Starts the dispatch task and returns at once. handlers are called in list
// order for every event. clock gives the observed instant of each batch.
std::unique_ptr<Tap> NewTap(std::vector<std::shared_ptr<Handler>> handlers,
                            const base::Clock& clock = base::SystemClock());

}  // namespace tarvosel::mabimsg
