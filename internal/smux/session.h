// The client side of the stream multiplexer (protocol version 2) over one
// reliable byte stream. Each session runs three tasks: a frame reader, a
// frame sender and a keep-alive ticker. Frames wait in per-stream queues and
// the sender serves the streams round-robin, one frame per stream per turn;
// within a stream, control frames (open, window update, keep-alive) go before
// data frames (data, close). A writer waits until its frame has been written.
//
// Flow control: a stream sends at most the peer's announced window of bytes
// the peer's application has not yet consumed; we announce our own
// consumption after the first read and then after every half stream buffer.
// The whole session buffers at most MaxReceiveBuffer bytes: past that the
// reader stops taking frames until the application reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/smux/config.h"
#include "internal/smux/frame.h"

namespace tarvosel::smux {

// The session or stream is closed; reads and writes on it fail with this.
extern const base::Error ErrBrokenPipe;  // "broken pipe"
// Every odd stream id has been used; a new session is needed.
extern const base::Error ErrGoAway;  // "stream id overflows, should start a new connection"
// The peer acknowledged more bytes than were ever sent on the stream.
extern const base::Error ErrConsumed;  // "peer consumed more than sent"

class Session;
struct StreamState;

// One multiplexed stream. Reads end with ErrEOF after the peer's close once
// the buffered bytes are read. Close sends our close frame and forgets the
// stream; a second Close fails and sends nothing.
class Stream final : public base::ReadWriteCloser {
 public:
  Stream(std::shared_ptr<Session> s, std::shared_ptr<StreamState> st);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  base::Result<std::size_t> Read(std::span<std::uint8_t> p) override;
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override;
  base::Status Close() override;
  std::uint32_t ID() const;

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> st_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts a client session over conn, which the session owns and closes.
  // Nothing is sent until the first stream opens.
  static base::Result<std::shared_ptr<Session>> Client(
      std::unique_ptr<base::ReadWriteCloser> conn, const Config& cfg,
      const base::Clock& clock = base::SystemClock());
  // A client session that starts no task, for tests and fuzzing that drive
  // it on one thread: ReadFramesForTest runs the frame reader on the caller,
  // and every frame is written at once by whoever sends it. A read or write
  // of one of its streams that would have to wait fails with ErrTimeout
  // instead, as nothing else could ever wake it.
  static base::Result<std::shared_ptr<Session>> DrivenClientForTest(
      std::unique_ptr<base::ReadWriteCloser> conn, const Config& cfg);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the next stream (ids 3, 5, 7, ...). Fails on a closed session and
  // on one whose reader or writer has stopped on an error, so the caller
  // builds a new session instead of opening streams that carry nothing.
  base::Result<std::unique_ptr<Stream>> OpenStream();
  // Ends every stream, then closes the transport; sends nothing. A second
  // call fails with ErrBrokenPipe.
  base::Status Close();
  bool IsClosed() const { return closed_.load(); }
  // Streams this side has open (tests, diagnostics).
  std::size_t NumStreams() const;
  // Makes the next open use lastUsed + 2 (tests of id exhaustion).
  void SetNextStreamIdForTest(std::uint32_t lastUsed);
  // How long an open or close frame may wait to be written (30 s).
  void SetOpenCloseTimeoutForTest(std::chrono::milliseconds d) { openCloseTimeout_.store(d); }
  // Bytes the session may still buffer before its reader waits (tests).
  std::int64_t ReceiveBudgetForTest() const { return bucket_.load(); }
  // Runs the frame reader of a driven session on the caller. True when it
  // paused because the receive budget is spent (reading the streams gives
  // it back; call again then); false once reading has ended: the transport
  // ended or failed, a frame was bad, or the session closed.
  bool ReadFramesForTest();

  struct WriteReq;

 private:
  friend class Stream;
  Session(std::unique_ptr<base::ReadWriteCloser> conn, const Config& cfg, const base::Clock& clock,
          bool driven);
  static base::Result<std::shared_ptr<Session>> create(std::unique_ptr<base::ReadWriteCloser> conn,
                                                       const Config& cfg, const base::Clock& clock,
                                                       bool driven);
  // Starts the session's tasks; fails when the system cannot start one.
  base::Status start();

  // Reader side. Reads frames until reading ends (false); a driven
  // session's reader returns true instead of waiting for receive budget.
  bool recvLoop();
  void stopReading(const base::Error& err, bool protocol);
  base::Status readFull(std::span<std::uint8_t> p);
  base::Status discard(std::size_t n);
  void refuseIncoming(std::uint32_t sid);

  // Sender side.
  void sendLoop();
  // Queues one frame and waits until it has been written, until deadline
  // (when given) or until the session fails.
  base::Status writeFrame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::uint8_t> payload,
                          bool control, std::optional<base::SteadyTime> deadline = std::nullopt);
  // Queues a frame nobody waits for; false when closed or when too many
  // are pending (keep-alives are exempt: at most one waits at a time).
  bool writeFrameAsync(std::uint8_t cmd, std::uint32_t sid, bool control, bool keepalive);
  // Writes one frame (header and payload with one transport write); the
  // caller holds the writing role.
  std::optional<base::Error> writeOne(const FrameHeader& hdr, std::span<const std::uint8_t> payload,
                                      std::span<std::uint8_t> scratch);
  std::span<std::uint8_t> directScratch();
  // Writes one frame on the calling thread; lk holds sendMu_ and nobody
  // holds the writing role. Hands the role back before returning.
  std::optional<base::Error> writeDirectLocked(std::unique_lock<std::mutex>& lk, const FrameHeader& hdr,
                                               std::span<const std::uint8_t> payload);
  // The ticker's keep-alive, written at once when nothing else is queued or
  // being written and the transport says it will not wait; false when it
  // must go through the sender instead.
  bool writeKeepAliveDirect();
  void enqueueLocked(WriteReq* r);
  void removeQueuedLocked(WriteReq* r);
  // Ends a request taken from the queues: its writer learns err (none: it
  // was written); one nobody waits for is freed.
  void finishLocked(WriteReq* r, std::optional<base::Error> err);
  struct SidQueue;
  // Fails every request still in q and empties it.
  void failQueuedLocked(SidQueue& q, const base::Error& err);
  // Fails the waiting writers of a stream's queued frames and drops them.
  void withdrawQueued(std::uint32_t sid);
  std::optional<base::Error> sendFailure() const;

  void keepaliveLoop();

  // Receive budget shared by all streams.
  void returnTokens(std::int64_t n);

  // Stream operations.
  base::Result<std::size_t> streamRead(StreamState& st, std::span<std::uint8_t> p);
  base::Result<std::size_t> streamWrite(StreamState& st, std::span<const std::uint8_t> p);
  base::Status streamClose(StreamState& st);
  void notifyAllStreams();

  const Config cfg_;
  const base::Clock& clock_;
  // No tasks run: the caller drives the reader and writes every frame.
  const bool driven_;
  std::unique_ptr<base::ReadWriteCloser> conn_;
  std::atomic<std::chrono::milliseconds> openCloseTimeout_;

  std::atomic<bool> closed_{false};
  base::Context ctx_;
  std::function<void()> cancel_;

  // Errors that stopped the reader or the writer; set once.
  mutable std::mutex errMu_;
  std::optional<base::Error> readErr_;
  std::optional<base::Error> protoErr_;
  std::optional<base::Error> writeErr_;

  // Stream table.
  mutable std::mutex streamMu_;
  std::map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::uint64_t nextId_ = 1;

  // Receive budget.
  std::atomic<std::int64_t> bucket_;
  std::mutex bucketMu_;
  std::condition_variable bucketCv_;
  std::atomic<bool> frameSeen_{false};

  // Reader's buffer over the transport. Neither it nor direct_ is
  // zero-filled: every byte used is written first.
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;

  // Send queues.
  struct SidQueue {
    std::deque<WriteReq*> ctrl;
    std::deque<WriteReq*> data;
    bool inRing = false;
  };
  std::mutex sendMu_;
  std::condition_variable sendCv_;
  std::unordered_map<std::uint32_t, SidQueue> queues_;
  std::deque<std::uint32_t> ring_;
  int asyncPending_ = 0;
  WriteReq* pendingNop_ = nullptr;
  // Someone (the sender, or a writer on the direct path) is writing to the
  // transport; frames are written one at a time.
  bool writing_ = false;
  std::unique_ptr<std::uint8_t[]> direct_;

  std::thread reader_, sender_, keepalive_;
};

}  // namespace tarvosel::smux
