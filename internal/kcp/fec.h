// Forward error correction between KCP and the datagram connection: every
// KCP output packet becomes a data packet, and every group of `data` data
// packets is followed by `parity` Reed-Solomon parity packets.
//
// Wire (must match the relay), little-endian:
//
//   offset 0  u32 seqid   group g holds seqids n*g .. n*g+n-1 (n = data+parity),
//                         data first; counts modulo the largest multiple of n
//                         that fits in 32 bits
//   offset 4  u16 flag    0xF1 data, 0xF2 parity, 0xF3 out-of-band
//   offset 6  u16 size    data only: 2 + KCP byte count (counts itself)
//   offset 8  ...         data only: whole KCP segments
//
// A parity packet is the 6-byte header and its shard; the shards cover each
// data packet's bytes from offset 6 on (size field included), zero-padded to
// the longest of the group. A payload whose flag is none of the three is
// bare KCP (a KCP segment's byte 4 is 81..84, so they never collide).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/kcp/reedsolomon.h"

namespace tarvosel::kcp {

// Wire: must match the relay.
inline constexpr std::uint16_t kFecTypeData = 0xF1;
inline constexpr std::uint16_t kFecTypeParity = 0xF2;
inline constexpr std::uint16_t kFecTypeOob = 0xF3;
inline constexpr std::size_t kFecHeaderSize = 6;       // seqid + flag
inline constexpr std::size_t kFecHeaderSizePlus2 = 8;  // + size of a data packet
// Ours: the largest datagram payload we read or build.
inline constexpr std::size_t kMaxPacket = 1500;
// Ours, matching the relay's sender: parity is sent only when a group's last
// two data packets are closer than this, since a group that trickles out
// slowly is better served by retransmission.
inline constexpr std::uint32_t kFecMaxGroupGapMs = 500;
// Ours: received packets kept for layout detection.
inline constexpr std::size_t kFecDetectSamples = 258;
// Ours: groups further than this behind the newest are given up.
inline constexpr std::uint32_t kFecKeepGroups = 3;

// The largest multiple of n that fits in 32 bits; seqids count modulo it.
std::uint32_t FecSeqLimit(int n);

// Passive sender half. Not thread-safe; its owner serialises calls.
class FecEncoder {
 public:
  static base::Result<std::unique_ptr<FecEncoder>> New(int data, int parity);

  // pkt holds kcp_len KCP bytes at pkt+8 with room up to kMaxPacket; the
  // 8-byte header is written in front. Returns the whole packet length
  // (8 + kcp_len). When this completes a group, ParityCount() parity packets
  // are ready in Parity(k) until the next call (0 when the group was too slow).
  std::size_t EncodeData(std::uint8_t* pkt, std::size_t kcp_len, std::uint32_t now_ms);
  int ParityCount() const { return ready_; }
  std::span<const std::uint8_t> Parity(int k) const;

  std::uint32_t NextSeqID() const { return next_; }

 private:
  FecEncoder(ReedSolomon rs);
  ReedSolomon rs_;
  std::uint32_t limit_;
  std::uint32_t next_ = 0;
  int filled_ = 0;            // data packets in the current group
  std::size_t max_len_ = 0;   // longest whole data packet so far in the group
  std::size_t zeroed_ = 0;    // parity bytes from offset 6 cleared for the group
  std::uint32_t last_ms_ = 0; // when the previous data packet was coded
  int ready_ = 0;
  std::size_t parity_len_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> parity_;  // kMaxPacket each
  std::vector<std::uint8_t*> shard_ptrs_;                 // parity_[j] + 6
};

// Where the receiver hands KCP bytes: direct packets as they arrive, then any
// packets rebuilt from parity.
class FecSink {
 public:
  virtual ~FecSink() = default;
  virtual void OnKcpPacket(std::span<const std::uint8_t> kcp, bool direct) = 0;
};

// Passive receiver half. Not thread-safe; its owner serialises calls.
class FecDecoder {
 public:
  static base::Result<std::unique_ptr<FecDecoder>> New(int data, int parity);

  void Input(std::span<const std::uint8_t> pkt, FecSink& sink);

  struct Counters {
    std::uint64_t short_packets = 0;
    std::uint64_t oob = 0;
    std::uint64_t recovered = 0;
    std::uint64_t recover_failed = 0;
    std::uint64_t layout_changes = 0;
  };
  const Counters& counters() const { return counters_; }
  int DataShards() const { return rs_.DataShards(); }
  int ParityShards() const { return rs_.ParityShards(); }
  bool Detecting() const { return detecting_; }

 private:
  struct Group {
    bool used = false;
    std::uint32_t number = 0;
    int count = 0;
    std::vector<std::uint16_t> len;  // 0 = absent, else bytes from offset 6 on
    std::unique_ptr<std::uint8_t[]> buf;  // total shards x kShard, made on first use
  };
  struct Sample {
    std::uint32_t seqid;
    bool parity;
  };
  static constexpr std::size_t kShard = kMaxPacket - kFecHeaderSize;

  FecDecoder(ReedSolomon rs);
  void keep(std::uint32_t seqid, bool parity, std::span<const std::uint8_t> pkt, FecSink& sink);
  void recover(Group& g, FecSink& sink);
  void sample(std::uint32_t seqid, bool parity);
  void detect();
  void adopt(int data, int parity);
  void dropOld();
  // True when group a lies after group b in the circular group numbering.
  bool groupAfter(std::uint32_t a, std::uint32_t b) const;

  ReedSolomon rs_;
  std::uint32_t limit_;
  std::uint32_t groups_;  // limit_ / total shards
  bool have_newest_ = false;
  std::uint32_t newest_ = 0;
  std::vector<Group> held_;
  bool detecting_ = false;
  std::array<Sample, kFecDetectSamples> samples_{};
  std::size_t nsamples_ = 0;
  std::size_t sample_pos_ = 0;
  std::vector<std::uint8_t*> ptrs_;
  std::unique_ptr<bool[]> present_;
  std::vector<Sample> sorted_;
  Counters counters_;
};

}  // namespace tarvosel::kcp
