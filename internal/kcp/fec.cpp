/*
 * Sender and receiver halves of the error-correction layer. The encoder stamps each data packet's
 * header and seqid and folds the packet into running parity as it passes. At a group's end it
 * either stamps parity seqids and exposes the parity packets, or, for a slow group, only skips
 * their seqids. The decoder routes by flag, hands data straight to the sink, and stores shards in
 * a few group slots keyed by group number. It rebuilds missing data once enough distinct shards
 * are held and frees slots that fall too far behind the newest group. When a packet's kind
 * contradicts its position under the assumed layout, the decoder enters detection, infers the
 * peer's run lengths from recent seqids, and lays its state out again.
 */
#include "internal/kcp/fec.h"

#include <algorithm>
#include <cstring>

#include "internal/base/bytes.h"

namespace tarvosel::kcp {

namespace {
// Number of groups the decoder holds at once while waiting for shards.
constexpr std::size_t kGroupSlots = 8;
}

// Example for n = 13: 4294967295 / 13 = 330382099, and times 13 gives 4294967287, so seqids run
// 0..4294967286 and every group stays whole across the wrap.
std::uint32_t FecSeqLimit(int n) {
  const auto un = static_cast<std::uint32_t>(n);
  return (0xFFFFFFFFu / un) * un;
}

// ---- sender ----

base::Result<std::unique_ptr<FecEncoder>> FecEncoder::New(int data, int parity) {
  auto rs = ReedSolomon::New(data, parity);
  if (!rs) return base::Fail(rs.error());
  return std::unique_ptr<FecEncoder>(new FecEncoder(std::move(*rs)));
}

// limit_ reads rs_ after the move, which relies on rs_ being declared first. Each shard pointer
// skips the 6-byte header so coding writes straight into the parity packet's payload.
FecEncoder::FecEncoder(ReedSolomon rs) : rs_(std::move(rs)), limit_(FecSeqLimit(rs_.TotalShards())) {
  for (int j = 0; j < rs_.ParityShards(); ++j) {
    parity_.push_back(std::make_unique<std::uint8_t[]>(kMaxPacket));
    shard_ptrs_.push_back(parity_.back().get() + kFecHeaderSize);
  }
}

std::size_t FecEncoder::EncodeData(std::uint8_t* pkt, std::size_t kcp_len, std::uint32_t now_ms) {
  // Parity from the previous group is no longer offered once a new data packet is coded, because
  // the clearing below may overwrite it.
  ready_ = 0;
  // The size field counts itself: 100 KCP bytes store 102 and give a 108-byte packet.
  const std::size_t total = kcp_len + kFecHeaderSizePlus2;
  base::StoreLE32(pkt, next_);
  base::StoreLE16(pkt + 4, kFecTypeData);
  base::StoreLE16(pkt + 6, static_cast<std::uint16_t>(kcp_len + 2));
  if (++next_ == limit_) next_ = 0;

  // Parity is coded as the data goes by, so the group needs no copies of
  // its packets; only the bytes up to the longest packet are ever cleared.
  const std::size_t shard_len = total - kFecHeaderSize;
  // zeroed_ marks how far the parity accumulators are cleared for this group. A longer packet
  // clears only the new tail, so shorter shards behave as zero-padded. Example: shards of 102 and
  // then 702 bytes clear 0..102 first and 102..702 second.
  if (shard_len > zeroed_) {
    for (auto* p : shard_ptrs_) std::memset(p + zeroed_, 0, shard_len - zeroed_);
    zeroed_ = shard_len;
  }
  // Adds data shard number filled_ (bytes from offset 6, size field included) into every parity
  // shard.
  rs_.EncodeAdd(filled_, pkt + kFecHeaderSize, shard_len, shard_ptrs_.data());
  max_len_ = std::max(max_len_, total);
  // The signed 32-bit difference keeps the gap right across a millisecond-counter wrap. Only the
  // gap before the group's last packet decides, and a group's first packet is never slow. At 499
  // ms parity is sent; at 500 ms it is not.
  const bool slow = filled_ > 0 && static_cast<std::int32_t>(now_ms - last_ms_) >= static_cast<std::int32_t>(kFecMaxGroupGapMs);
  last_ms_ = now_ms;
  if (++filled_ < rs_.DataShards()) return total;

  if (!slow) {
    // Parity seqids follow their group's data: with 10+3, data takes 0..9 and parity 10..12.
    for (int j = 0; j < rs_.ParityShards(); ++j) {
      base::StoreLE32(parity_[static_cast<std::size_t>(j)].get(), next_);
      base::StoreLE16(parity_[static_cast<std::size_t>(j)].get() + 4, kFecTypeParity);
      if (++next_ == limit_) next_ = 0;
    }
    ready_ = rs_.ParityShards();
    // Parity packets are as long as the group's longest data packet, header included.
    parity_len_ = max_len_;
  } else {
    // The group's parity seqids stay reserved, so the numbering keeps its
    // group boundaries for the receiver.
    for (int j = 0; j < rs_.ParityShards(); ++j) {
      if (++next_ == limit_) next_ = 0;
    }
  }
  // Parity buffers keep their bytes; zeroed_ at 0 makes the next group's first packet clear what
  // it uses.
  filled_ = 0;
  zeroed_ = 0;
  max_len_ = 0;
  return total;
}

std::span<const std::uint8_t> FecEncoder::Parity(int k) const {
  // Valid only until the next EncodeData, which clears and recodes these same buffers.
  return {parity_[static_cast<std::size_t>(k)].get(), parity_len_};
}

// ---- receiver ----

base::Result<std::unique_ptr<FecDecoder>> FecDecoder::New(int data, int parity) {
  auto rs = ReedSolomon::New(data, parity);
  if (!rs) return base::Fail(rs.error());
  return std::unique_ptr<FecDecoder>(new FecDecoder(std::move(*rs)));
}

FecDecoder::FecDecoder(ReedSolomon rs) : rs_(std::move(rs)) {
  sorted_.reserve(kFecDetectSamples);
  adopt(rs_.DataShards(), rs_.ParityShards());
  // The initial layout is not counted as a change.
  counters_.layout_changes = 0;
}

// The codec is rebuilt only for a different layout. If that fails, the old codec stays, but slots
// are still reset for it. The limit, group count, held groups and newest group are all recomputed
// or dropped, because group numbers mean other packets under another layout.
void FecDecoder::adopt(int data, int parity) {
  if (data != rs_.DataShards() || parity != rs_.ParityShards()) {
    auto rs = ReedSolomon::New(data, parity);
    if (!rs) return;
    rs_ = std::move(*rs);
  }
  const int n = rs_.TotalShards();
  limit_ = FecSeqLimit(n);
  groups_ = limit_ / static_cast<std::uint32_t>(n);
  have_newest_ = false;
  held_.clear();
  held_.resize(kGroupSlots);
  for (auto& g : held_) g.len.assign(static_cast<std::size_t>(n), 0);
  ptrs_.assign(static_cast<std::size_t>(n), nullptr);
  present_ = std::make_unique<bool[]>(static_cast<std::size_t>(n));
  ++counters_.layout_changes;
}

// d is the forward distance from b to a around the group ring; it counts as after only within half
// the ring. With groups_ = 100, a = 2 and b = 98 give d = 4 (after), while the reverse gives 96
// (not after).
bool FecDecoder::groupAfter(std::uint32_t a, std::uint32_t b) const {
  const std::uint64_t d = (std::uint64_t{a} + groups_ - b) % groups_;
  return d != 0 && d < groups_ / 2;
}

void FecDecoder::Input(std::span<const std::uint8_t> pkt, FecSink& sink) {
  // Anything under 12 bytes is counted and dropped before its flag is read.
  if (pkt.size() < kFecHeaderSizePlus2 + 4) {
    ++counters_.short_packets;
    return;
  }
  const std::uint16_t flag = base::LoadLE16(pkt.data() + 4);
  if (flag == kFecTypeOob) {
    ++counters_.oob;
    return;
  }
  if (flag != kFecTypeData && flag != kFecTypeParity) {
    // An unknown flag means bare KCP, and the whole payload goes to the sink.
    sink.OnKcpPacket(pkt, true);
    return;
  }
  const bool parity = flag == kFecTypeParity;
  const std::uint32_t seqid = base::LoadLE32(pkt.data());
  // Data reaches KCP at once, whatever the error-correction state, so rebuilding only ever adds
  // packets that never arrived. Parity never reaches the sink directly.
  if (!parity) sink.OnKcpPacket(pkt.subspan(kFecHeaderSizePlus2), true);
  // Longer payloads arrive cut and cannot be shards of a group we could
  // rebuild; they only went to KCP above.
  if (pkt.size() > kMaxPacket) return;

  // Every packet is sampled, even during detection, so the window reflects the latest traffic.
  sample(seqid, parity);
  if (detecting_) {
    detect();
    return;
  }
  // A seqid at or past the current layout's limit cannot be mapped to a group.
  if (seqid >= limit_) return;
  const auto n = static_cast<std::uint32_t>(rs_.TotalShards());
  // The first DataShards positions of each group hold data. With 10+3, seqid 25 has 25 % 13 = 12,
  // a parity position, so a data flag there marks a mismatch.
  const bool data_pos = seqid % n < static_cast<std::uint32_t>(rs_.DataShards());
  if (data_pos == parity) {
    // The peer groups its packets differently from what we assumed.
    detecting_ = true;
    detect();
    return;
  }
  keep(seqid, parity, pkt, sink);
}

void FecDecoder::keep(std::uint32_t seqid, bool /*parity*/, std::span<const std::uint8_t> pkt,
                      FecSink& sink) {
  const auto n = static_cast<std::uint32_t>(rs_.TotalShards());
  // Example with n = 13: seqid 25 is group 1, position 12.
  const std::uint32_t number = seqid / n;
  const std::size_t pos = seqid % n;
  Group* g = nullptr;
  Group* free_slot = nullptr;
  for (auto& h : held_) {
    if (h.used && h.number == number) {
      g = &h;
      break;
    }
    if (!h.used && free_slot == nullptr) free_slot = &h;
  }
  if (g == nullptr) {
    if (free_slot == nullptr) {
      // Every slot is taken (only possible when the numbers jump around):
      // give up the group furthest behind the newest.
      std::uint64_t worst = 0;
      for (auto& h : held_) {
        // Distance behind the newest around the ring; the largest distance is evicted.
        const std::uint64_t behind = (std::uint64_t{newest_} + groups_ - h.number) % groups_;
        if (free_slot == nullptr || behind > worst) {
          worst = behind;
          free_slot = &h;
        }
      }
      std::fill(free_slot->len.begin(), free_slot->len.end(), 0);
    }
    g = free_slot;
    if (!g->buf) {
      // Shard bytes are always written before they are read, so the buffer
      // needs no clearing.
      g->buf.reset(new std::uint8_t[static_cast<std::size_t>(n) * kShard]);
    }
    g->used = true;
    g->number = number;
    g->count = 0;
  }
  // A repeated shard is ignored, so count holds only distinct positions.
  if (g->len[pos] != 0) return;
  const std::size_t shard_len = pkt.size() - kFecHeaderSize;
  std::memcpy(g->buf.get() + pos * kShard, pkt.data() + kFecHeaderSize, shard_len);
  g->len[pos] = static_cast<std::uint16_t>(shard_len);
  ++g->count;
  if (!have_newest_ || groupAfter(number, newest_)) {
    newest_ = number;
    have_newest_ = true;
  }
  // Any DataShards distinct shards, data or parity, are enough to solve the group. The slot is
  // freed afterwards, and a late shard of the same group starts a new slot.
  if (g->count >= rs_.DataShards()) {
    recover(*g, sink);
    g->used = false;
    g->count = 0;
    std::fill(g->len.begin(), g->len.end(), 0);
  }
  dropOld();
}

void FecDecoder::recover(Group& g, FecSink& sink) {
  const auto D = static_cast<std::size_t>(rs_.DataShards());
  const auto N = static_cast<std::size_t>(rs_.TotalShards());
  bool all_data = true;
  for (std::size_t i = 0; i < D; ++i) all_data &= g.len[i] != 0;
  // When no data shard is missing there is nothing to rebuild.
  if (all_data) return;
  std::size_t shard_len = 0;
  // Since data is missing and count reached DataShards, at least one parity shard is held, and its
  // length equals the longest data packet. That makes this maximum the true shard length.
  for (std::size_t i = 0; i < N; ++i) shard_len = std::max<std::size_t>(shard_len, g.len[i]);
  for (std::size_t i = 0; i < N; ++i) {
    std::uint8_t* p = g.buf.get() + i * kShard;
    ptrs_[i] = p;
    present_[i] = g.len[i] != 0;
    // Pads shorter shards with zeros, matching the zero padding the encoder coded against.
    if (present_[i] && g.len[i] < shard_len) std::memset(p + g.len[i], 0, shard_len - g.len[i]);
  }
  if (!rs_.ReconstructData(ptrs_.data(), present_.get(), shard_len)) {
    ++counters_.recover_failed;
    return;
  }
  for (std::size_t i = 0; i < D; ++i) {
    if (present_[i]) continue;
    const std::uint8_t* p = ptrs_[i];
    const std::size_t size = base::LoadLE16(p);
    // A rebuilt shard starts with the size field. A size outside 2..shard_len cannot be a real
    // packet and is skipped.
    if (size < 2 || size > shard_len) continue;
    ++counters_.recovered;
    sink.OnKcpPacket({p + 2, size - 2}, false);
  }
}

// A group more than kFecKeepGroups behind the newest is freed; a distance of half the ring or more
// counts as ahead and is kept. With newest 4, group 0 is 4 behind and freed; with newest 3 it
// stays.
void FecDecoder::dropOld() {
  for (auto& h : held_) {
    if (!h.used) continue;
    const std::uint64_t behind = (std::uint64_t{newest_} + groups_ - h.number) % groups_;
    if (behind > kFecKeepGroups && behind < groups_ / 2) {
      h.used = false;
      h.count = 0;
      std::fill(h.len.begin(), h.len.end(), 0);
    }
  }
}

void FecDecoder::sample(std::uint32_t seqid, bool parity) {
  // A ring of the last kFecDetectSamples packets; nsamples_ stops growing once the ring is full.
  samples_[sample_pos_] = Sample{seqid, parity};
  sample_pos_ = (sample_pos_ + 1) % kFecDetectSamples;
  nsamples_ = std::min(nsamples_ + 1, kFecDetectSamples);
}

void FecDecoder::detect() {
  // Runs are maximal stretches of consecutive seqids of one kind, and the first data run and first
  // parity run found are taken. Example with a 4+2 peer: parity 4..5 sits between data 3 and data
  // 6, giving parity_run 2; data 6..9 sits between parity 5 and parity 10, giving data_run 4.
  sorted_.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(nsamples_));
  std::sort(sorted_.begin(), sorted_.end(),
            [](const Sample& a, const Sample& b) { return a.seqid < b.seqid; });
  // A run counts only when both its neighbours are of the other kind and
  // adjacent in seqid: a gap (loss) leaves the run's true length unknown.
  int data_run = 0;
  int parity_run = 0;
  std::size_t i = 0;
  const std::size_t n = sorted_.size();
  while (i < n && (data_run == 0 || parity_run == 0)) {
    std::size_t j = i;
    while (j + 1 < n && sorted_[j + 1].seqid == sorted_[j].seqid + 1 &&
           sorted_[j + 1].parity == sorted_[i].parity) {
      ++j;
    }
    const bool left = i > 0 && sorted_[i - 1].seqid + 1 == sorted_[i].seqid &&
                      sorted_[i - 1].parity != sorted_[i].parity;
    const bool right = j + 1 < n && sorted_[j].seqid + 1 == sorted_[j + 1].seqid &&
                       sorted_[j + 1].parity != sorted_[i].parity;
    if (left && right) {
      const int len = static_cast<int>(j - i + 1);
      if (sorted_[i].parity) {
        if (parity_run == 0) parity_run = len;
      } else if (data_run == 0) {
        data_run = len;
      }
    }
    i = j + 1;
  }
  // Without both lengths, or with a total of 256 or more, detection stays on and retries on the
  // next packet.
  if (data_run <= 0 || parity_run <= 0 || data_run + parity_run >= 256) return;
  detecting_ = false;
  // If the found layout already matches, detection just ends and held groups are kept.
  if (data_run != rs_.DataShards() || parity_run != rs_.ParityShards()) adopt(data_run, parity_run);
}

}  // namespace tarvosel::kcp
