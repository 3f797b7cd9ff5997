// The KCP reliable-transport engine, passive: it takes received packets and
// the time, and hands out packets to send and the time of its next deadline.
// No thread, lock or clock lives here; Session drives it.
//
// Wire (must match the relay): a packet is one or more segments, each a
// 24-byte little-endian header and its payload:
//
//   0 u32 conv   conversation id
//   4 u8  cmd    81 push, 82 ack, 83 window ask, 84 window tell
//   5 u8  frg    fragments left in a message; 0 in stream mode
//   6 u16 wnd    the sender's free receive window, in segments
//   8 u32 ts     push: sender's clock at this transmission; ack: echoed ts
//  12 u32 sn     push: sequence number; ack: acknowledged sn
//  16 u32 una    every sn before this has been received
//  20 u32 len    payload bytes
//  24 ...        payload
//
// Times are milliseconds modulo 2^32; a is before b when (int32)(a-b) < 0.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarvosel::kcp {

// Wire: must match the relay.
inline constexpr std::uint8_t kCmdPush = 81;
inline constexpr std::uint8_t kCmdAck = 82;
inline constexpr std::uint8_t kCmdWask = 83;
inline constexpr std::uint8_t kCmdWins = 84;
inline constexpr std::size_t kOverhead = 24;

// Ours: tunable defaults and limits.
inline constexpr std::uint32_t kRtoNoDelayMin = 30;   // ms, retransmission floor in no-delay mode
inline constexpr std::uint32_t kRtoMin = 100;         // ms, floor otherwise
inline constexpr std::uint32_t kRtoDefault = 200;     // ms, before the first sample
inline constexpr std::uint32_t kRtoMax = 60000;       // ms
inline constexpr std::uint32_t kProbeInit = 500;      // ms, first window ask after a zero window
inline constexpr std::uint32_t kProbeLimit = 120000;  // ms, longest wait between window asks
inline constexpr std::uint32_t kDeadLink = 20;        // transmissions of one segment
inline constexpr std::uint32_t kPeerWndDefault = 32;  // segments, until the peer tells us
inline constexpr std::size_t kMaxMtu = 1500;
// The largest payload one segment can hold within kMaxMtu.
inline constexpr std::size_t kMaxSegment = kMaxMtu - kOverhead;

std::int32_t TimeDiff(std::uint32_t later, std::uint32_t earlier);

// Where output packets go. headroom bytes in front of kcp are free for the
// layer below to put its header in; the buffer is reused after the call.
class KcpOutput {
 public:
  virtual ~KcpOutput() = default;
  virtual void OnOutput(std::uint8_t* buf, std::size_t headroom, std::size_t kcp_len) = 0;
};

struct KcpInputResult {
  bool malformed = false;  // reading stopped at a bad segment (the ones before stand)
  bool una_advanced = false;
  bool fast_resend_due = false;
  bool acks_pending = false;
  // An ack the peer should have at once: for a segment short of a full one
  // (a small message or the end of a burst), one out of order or already
  // received (the peer is resending or missing one), one rebuilt by error
  // correction, or a window probe. Acks for full in-order segments of a
  // bulk stream may wait for the next few.
  bool ack_urgent = false;
  bool readable = false;  // the receive queue holds data
};

struct KcpCounters {
  std::uint64_t segs_sent = 0;
  std::uint64_t retransmits = 0;  // by timeout
  std::uint64_t fast_resends = 0;
  std::uint64_t early_resends = 0;
  std::uint64_t dup_segments = 0;
};

class Kcp {
 public:
  Kcp(std::uint32_t conv, KcpOutput* out);
  ~Kcp();
  Kcp(const Kcp&) = delete;
  Kcp& operator=(const Kcp&) = delete;

  // Settings.
  bool SetMtu(std::size_t mtu);  // KCP bytes per packet, header room excluded
  void SetHeadroom(std::size_t n);
  void SetWindowSize(std::uint32_t snd, std::uint32_t rcv);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetStreamMode(bool on) { stream_ = on; }
  std::size_t Mss() const { return mss_; }
  std::uint32_t Interval() const { return interval_; }
  std::uint32_t SndWnd() const { return snd_wnd_; }

  // Queues bytes for sending (no output yet). In stream mode the last
  // queued, unsent segment is topped up first.
  void Send(std::span<const std::uint8_t> data);
  // Segments queued plus segments in flight.
  std::size_t WaitSnd() const;
  // True while segments wait in the queue to enter the window.
  bool SendQueued() const { return !snd_queue_.empty(); }
  // True when the window has room for a batch of the queued segments: all
  // of them, or `batch`, or half the window, whichever is fewest.
  bool SendBatchFits(std::size_t batch) const;
  // Copies up to out.size() bytes of the stream; 0 when nothing is ready.
  std::size_t Recv(std::span<std::uint8_t> out);
  std::size_t Readable() const { return readable_bytes_; }
  // True when the receive queue holds a whole window: nothing more becomes
  // readable until the application reads.
  bool RecvQueueFull() const { return rcv_queue_.size() >= rcv_wnd_; }

  // One received packet. direct: straight from the peer (it updates the
  // peer's window and the RTO); otherwise rebuilt by error correction.
  KcpInputResult Input(std::span<const std::uint8_t> pkt, bool direct, std::uint32_t now);

  // Builds output: pending acks, window probes and, unless ack_only, the
  // push segments due. Returns the ms until the next thing falls due: at
  // most the interval, except when the only thing left is segments in flight
  // waiting for their acknowledgements, when it is the first retransmission
  // timeout.
  std::uint32_t Flush(std::uint32_t now, bool ack_only);

  // True when an output would send nothing now and no timer runs: nothing
  // queued or in flight, no acks or probes owed, and the peer's window open.
  // The owner may then skip its periodic ticks until the next call here.
  bool Idle() const;

  // Observation for tests and statistics.
  std::uint32_t Rto() const { return rx_rto_; }
  std::int32_t Srtt() const { return rx_srtt_; }
  std::int32_t RttVar() const { return rx_rttvar_; }
  std::uint32_t SndUna() const { return snd_una_; }
  std::uint32_t SndNxt() const { return snd_nxt_; }
  std::uint32_t RcvNxt() const { return rcv_nxt_; }
  std::uint32_t PeerWnd() const { return rmt_wnd_; }
  std::size_t RcvQueueSegments() const { return rcv_queue_.size(); }
  std::size_t AckListSize() const { return acks_.size(); }
  bool Dead() const { return dead_; }
  const KcpCounters& counters() const { return counters_; }

  struct Segment;

 private:
  // A ring of segment pointers that grows when it fills.
  class Ring {
   public:
    void push_back(Segment* s);
    Segment* front() const { return buf_[head_]; }
    Segment* back() const { return buf_[(head_ + size_ - 1) & mask_]; }
    void pop_front();
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

   private:
    std::vector<Segment*> buf_;
    std::size_t head_ = 0, size_ = 0, mask_ = 0;
  };

  Segment* newSegment();
  void freeSegment(Segment* s);
  void resizeWindows(std::uint32_t snd, std::uint32_t rcv);
  Segment*& sndSlot(std::uint32_t sn) { return snd_buf_[sn & snd_mask_]; }
  Segment*& rcvSlot(std::uint32_t sn) { return rcv_buf_[sn & rcv_mask_]; }
  void parseUna(std::uint32_t una);
  void parseAck(std::uint32_t sn);
  bool parseFastAck(std::uint32_t sn, std::uint32_t ts);
  void updateAck(std::int32_t rtt);
  void moveToRcvQueue();
  std::uint16_t unusedWnd() const;
  // Segments that may be in flight at once: no congestion window here.
  std::uint32_t sendWnd() const { return std::min(snd_wnd_, rmt_wnd_); }
  std::uint8_t* reserve(std::size_t n);  // room for n bytes in the packet being built
  void emit();
  std::uint8_t* encodeHeader(std::uint8_t* p, std::uint8_t cmd, std::uint8_t frg, std::uint16_t wnd,
                             std::uint32_t ts, std::uint32_t sn, std::uint32_t una, std::uint32_t len);

  const std::uint32_t conv_;
  KcpOutput* const out_;
  std::size_t mtu_ = 1400 - 8;
  std::size_t mss_ = mtu_ - kOverhead;
  std::size_t headroom_ = 0;
  bool stream_ = false;
  bool nodelay_ = false;
  std::uint32_t interval_ = 100;
  std::uint32_t fastresend_ = 0;
  std::uint32_t rx_minrto_ = kRtoMin;

  std::uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  std::uint32_t snd_wnd_ = 32, rcv_wnd_ = 128, rmt_wnd_ = kPeerWndDefault;
  std::int32_t rx_srtt_ = 0, rx_rttvar_ = 0;
  bool rtt_sampled_ = false;
  std::uint32_t rx_rto_ = kRtoDefault;
  std::uint32_t ts_probe_ = 0, probe_wait_ = 0;
  bool probe_ask_ = false, probe_tell_ = false;
  bool dead_ = false;

  Ring snd_queue_;
  std::vector<Segment*> snd_buf_;  // indexed by sn & snd_mask_, [snd_una_, snd_nxt_)
  std::uint32_t snd_mask_ = 0;
  std::vector<Segment*> rcv_buf_;  // indexed by sn & rcv_mask_, [rcv_nxt_, rcv_nxt_ + rcv_wnd_)
  std::uint32_t rcv_mask_ = 0;
  Ring rcv_queue_;
  std::size_t rcv_front_off_ = 0;  // bytes of rcv_queue_.front() already read
  std::size_t readable_bytes_ = 0;
  struct Ack {
    std::uint32_t sn, ts;
  };
  std::vector<Ack> acks_;

  std::vector<std::unique_ptr<Segment>> all_;  // owns every segment ever made
  std::vector<Segment*> free_;
  std::vector<std::uint8_t> buf_;  // packet being built, headroom first
  std::size_t buf_len_ = 0;        // KCP bytes in buf_ after the headroom
  KcpCounters counters_;
};

}  // namespace tarvosel::kcp
