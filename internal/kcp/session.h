// A reliable, ordered byte stream over a datagram connection: KCP in stream
// mode with Reed-Solomon error correction underneath, speaking the relay's
// wire format (see fec.h and kcp.h for the layouts).
//
// The Session owns the datagram connection and its threads: the reader
// (datagram -> error correction -> KCP input) and the updater (a full output
// every interval while acknowledgements, queued segments or probes wait on
// one, else when a retransmission falls due; asleep while the session is
// idle). Whichever thread made output hands it to the connection, in order.
// The protocol cores underneath are passive; every state change happens
// under one lock here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/base/stream.h"

namespace tarvosel::kcp {

class Session : public base::ReadWriteCloser {
 public:
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Blocks until at least one byte of the stream is there. Data already
  // received is returned before any error; then the datagram connection's
  // read error, or ErrClosed once the session is closed.
  base::Result<std::size_t> Read(std::span<std::uint8_t> p) override;
  // As Read, but a waiting caller is woken only once min(want, p.size())
  // bytes are there, or the receive queue is full, or the session ends.
  base::Result<std::size_t> ReadWant(std::span<std::uint8_t> p, std::size_t want) override;
  // Queues all of p. Blocks while the segments queued and in flight reach
  // the send window. Fails with the datagram connection's write error once
  // one happened, or ErrClosed after Close.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override;
  // Queues several buffers back to back as one write (a frame header and its
  // payload go out in the same segment).
  // True while the send window has room, so a write of at most one segment
  // would queue at once instead of waiting for acknowledgements.
  bool WriteReady() const override;
  base::Result<std::size_t> WriteBuffers(std::span<const std::span<const std::uint8_t>> bufs);
  // A last full output, then the datagram connection is closed and the
  // threads joined. Idempotent; wakes blocked readers and writers.
  base::Status Close() override;

  // Tuning; call right after creation, before the first write.
  void SetStreamMode(bool on);
  // Off: every write is flushed at once. On: writes wait for the next tick.
  void SetWriteDelay(bool on);
  // nodelay 1 lowers the retransmission floor to 30 ms (100 ms otherwise);
  // interval is the updater period in ms (clamped to 10..5000); resend is
  // the number of later acks that trigger a fast resend (0 disables);
  // nc 1 runs without a congestion window, the only mode this transport has.
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  // In segments; values <= 0 leave the current one.
  void SetWindowSize(int snd, int rcv);
  // The whole transport payload, error-correction header included; false
  // when it is out of range (it must leave room for one segment header).
  bool SetMtu(int mtu);
  void SetAckNoDelay(bool on);

  std::uint32_t Conv() const;

  // Counters for tests, statistics and benchmarks.
  struct Counters {
    std::uint64_t packets_in = 0;      // datagrams read
    std::uint64_t packets_out = 0;     // datagrams handed to the connection
    std::uint64_t bytes_in = 0;        // bytes of datagrams read
    std::uint64_t bytes_out = 0;       // bytes of datagrams written
    std::uint64_t retransmits = 0;     // segments sent again (timeout or fast)
    std::uint64_t fec_recovered = 0;   // data packets rebuilt from parity
    std::uint64_t fec_parity_out = 0;  // parity packets produced
    std::uint64_t send_queue_drops = 0;  // output packets dropped at a full sender queue
    std::uint64_t bad_packets = 0;     // datagrams dropped as malformed or foreign
  };
  Counters GetCounters() const;

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  friend base::Result<std::unique_ptr<Session>> NewClientSession(
      std::uint32_t conv, int dataShards, int parityShards, std::unique_ptr<base::PacketConn> conn,
      base::SockAddr remote);
  std::unique_ptr<Impl> impl_;
};

// A client session with conversation id conv, dataShards + parityShards
// error correction (0 parity shards turns it off), over conn (owned from
// here on, closed by Close) towards remote. Starts its threads at once.
// Until tuned: message mode, write delay off, no-delay off with a 100 ms
// interval and no fast resend, windows 32/128 segments, MTU 1400, acks at
// the next tick. The tunnel applies its own settings right after creation.
base::Result<std::unique_ptr<Session>> NewClientSession(std::uint32_t conv, int dataShards,
                                                        int parityShards,
                                                        std::unique_ptr<base::PacketConn> conn,
                                                        base::SockAddr remote);

}  // namespace tarvosel::kcp
