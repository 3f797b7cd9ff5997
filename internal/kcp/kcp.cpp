/*
 * Implements the passive KCP engine. Send cuts bytes into segments on snd_queue_, and Flush moves
 * them into flight in snd_buf_, indexed by sn. Flush also packs acks, window probes and due pushes
 * into one packet buffer, which goes to KcpOutput whenever the next piece would pass the MTU.
 * Input walks each segment of a packet: una and acks release send segments, and pushes land in
 * rcv_buf_ by sn. moveToRcvQueue then hands the in-order run to rcv_queue_, where Recv reads it.
 * Segments are recycled through free_ and owned by all_, so their pointers stay valid as they pass
 * between rings and slot arrays.
 */
#include "internal/kcp/kcp.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/base/bytes.h"

namespace tarvosel::kcp {

// ts is the time of the latest transmission, which acks echo. resendts is its timeout deadline.
// fastack counts acks that skipped it. fast_resent stops further skips from resending it again
// until its timeout fires.
struct Kcp::Segment {
  std::uint32_t sn = 0;
  std::uint32_t ts = 0;
  std::uint32_t resendts = 0;
  std::uint32_t rto = 0;
  std::uint32_t fastack = 0;
  std::uint32_t xmit = 0;
  std::uint32_t len = 0;
  std::uint8_t frg = 0;
  bool fast_resent = false;
  std::array<std::uint8_t, kMaxSegment> data;
};

namespace {

// Gives the smallest power of two at or above v: 0 and 1 give 1, and 100 gives 128.
std::uint32_t RoundPow2(std::uint32_t v) {
  std::uint32_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

}  // namespace

// Wraps around cleanly: later 5 and earlier 0xFFFFFFFB give 10.
std::int32_t TimeDiff(std::uint32_t later, std::uint32_t earlier) {
  return static_cast<std::int32_t>(later - earlier);
}

// Capacity is 64 and then doubles, so it is always a power of two and mask_ can stand in for a
// modulo. On growth the entries are copied in logical order and head_ returns to 0.
void Kcp::Ring::push_back(Segment* s) {
  if (size_ == buf_.size()) {
    std::vector<Segment*> bigger(buf_.empty() ? 64 : buf_.size() * 2, nullptr);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = buf_[(head_ + i) & mask_];
    buf_ = std::move(bigger);
    head_ = 0;
    mask_ = buf_.size() - 1;
  }
  buf_[(head_ + size_) & mask_] = s;
  ++size_;
}

// Expects a non-empty ring. The freed slot is cleared to null.
void Kcp::Ring::pop_front() {
  buf_[head_] = nullptr;
  head_ = (head_ + 1) & mask_;
  --size_;
}

Kcp::Kcp(std::uint32_t conv, KcpOutput* out) : conv_(conv), out_(out) {
  resizeWindows(snd_wnd_, rcv_wnd_);
  // SetMtu and SetHeadroom keep headroom_ plus mtu_ within kMaxMtu, so a packet built by reserve
  // fits in this buffer.
  buf_.assign(kMaxMtu + 64, 0);
  acks_.reserve(1024);
}

Kcp::~Kcp() = default;

Kcp::Segment* Kcp::newSegment() {
  if (free_.empty()) {
    // Default-initialised: the payload array is always written before it
    // is read, and clearing 1.5 KB per new segment is wasted work.
    all_.push_back(std::unique_ptr<Segment>(new Segment));
    return all_.back().get();
  }
  Segment* s = free_.back();
  free_.pop_back();
  return s;
}

// Only the transmission counters and length are reset. Callers of newSegment set sn, len and frg
// themselves.
void Kcp::freeSegment(Segment* s) {
  s->len = 0;
  s->xmit = 0;
  s->fastack = 0;
  s->fast_resent = false;
  free_.push_back(s);
}

bool Kcp::SetMtu(std::size_t mtu) {
  // With headroom 8, an mtu of 1314 is accepted and gives an mss of 1290.
  if (mtu < 50 || mtu < kOverhead + 1 || headroom_ + mtu > kMaxMtu) return false;
  mtu_ = mtu;
  mss_ = mtu - kOverhead;
  return true;
}

void Kcp::SetHeadroom(std::size_t n) {
  headroom_ = n;
  // Shrinks the MTU to keep the total within kMaxMtu. Headroom 200 with mtu 1392 gives mtu 1300
  // and mss 1276.
  if (headroom_ + mtu_ > kMaxMtu) {
    mtu_ = kMaxMtu - headroom_;
    mss_ = mtu_ - kOverhead;
  }
}

void Kcp::SetWindowSize(std::uint32_t snd, std::uint32_t rcv) {
  // A zero size keeps the current one.
  resizeWindows(snd > 0 ? snd : snd_wnd_, rcv > 0 ? rcv : rcv_wnd_);
}

void Kcp::resizeWindows(std::uint32_t snd, std::uint32_t rcv) {
  // The rings are indexed by sn, so they only ever grow: every sn held stays
  // within the capacity that was there when it was stored.
  const std::uint32_t scap = std::max<std::uint32_t>(RoundPow2(snd), static_cast<std::uint32_t>(snd_buf_.size()));
  if (scap != snd_buf_.size()) {
    std::vector<Segment*> nb(scap, nullptr);
    // sndSlot still reads the old array with the old mask here, so snd_buf_ and snd_mask_ may only
    // change after this loop.
    for (std::uint32_t sn = snd_una_; sn != snd_nxt_; ++sn) nb[sn & (scap - 1)] = sndSlot(sn);
    snd_buf_ = std::move(nb);
    snd_mask_ = scap - 1;
  }
  const std::uint32_t rcap = std::max<std::uint32_t>(RoundPow2(rcv), static_cast<std::uint32_t>(rcv_buf_.size()));
  if (rcap != rcv_buf_.size()) {
    std::vector<Segment*> nb(rcap, nullptr);
    // Received segments sit at scattered sns, so each is rehomed by the sn it stores rather than
    // by a range walk.
    for (Segment* s : rcv_buf_) {
      if (s != nullptr) nb[s->sn & (rcap - 1)] = s;
    }
    rcv_buf_ = std::move(nb);
    rcv_mask_ = rcap - 1;
  }
  snd_wnd_ = snd;
  rcv_wnd_ = rcv;
}

void Kcp::SetNoDelay(int nodelay, int interval, int resend, int /*nc*/) {
  if (nodelay >= 0) {
    nodelay_ = nodelay != 0;
    rx_minrto_ = nodelay_ ? kRtoNoDelayMin : kRtoMin;
  }
  // Negative arguments leave a setting unchanged. An interval of 1 becomes 10. The fourth argument
  // is ignored.
  if (interval >= 0) interval_ = static_cast<std::uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = static_cast<std::uint32_t>(resend);
}

void Kcp::Send(std::span<const std::uint8_t> data) {
  // Only segments still in snd_queue_ are topped up. Those already in flight keep their bytes.
  if (stream_ && !snd_queue_.empty() && !data.empty()) {
    Segment* last = snd_queue_.back();
    if (last->len < mss_) {
      const std::size_t take = std::min(mss_ - last->len, data.size());
      std::memcpy(last->data.data() + last->len, data.data(), take);
      last->len += static_cast<std::uint32_t>(take);
      data = data.subspan(take);
    }
  }
  while (!data.empty()) {
    // With an mss of 1290, 3000 bytes become segments of 1290, 1290 and 420.
    const std::size_t take = std::min(mss_, data.size());
    Segment* s = newSegment();
    std::memcpy(s->data.data(), data.data(), take);
    s->len = static_cast<std::uint32_t>(take);
    s->frg = 0;
    snd_queue_.push_back(s);
    data = data.subspan(take);
  }
}

bool Kcp::Idle() const {
  // A zero peer window keeps the engine busy, because Flush then runs the window-ask timer.
  return snd_queue_.empty() && snd_una_ == snd_nxt_ && acks_.empty() && !probe_ask_ && !probe_tell_ &&
         rmt_wnd_ != 0;
}

std::size_t Kcp::WaitSnd() const { return snd_queue_.size() + (snd_nxt_ - snd_una_); }

bool Kcp::SendBatchFits(std::size_t batch) const {
  const std::uint32_t wnd = sendWnd();
  const std::uint32_t flight = snd_nxt_ - snd_una_;
  if (snd_queue_.empty() || flight >= wnd) return false;
  // With a peer window of 8, 40 queued and 4 in flight, want is min(36, 16, 4) = 4, so room for 4
  // passes and room for 3 does not.
  const std::size_t want = std::min({snd_queue_.size(), batch, std::max<std::size_t>(wnd / 2, 1)});
  return wnd - flight >= want;
}

std::size_t Kcp::Recv(std::span<std::uint8_t> out) {
  // Taken before reading, so that going from full to not full can be told to the peer.
  const bool was_full = rcv_queue_.size() >= rcv_wnd_;
  std::size_t n = 0;
  while (n < out.size() && !rcv_queue_.empty()) {
    Segment* s = rcv_queue_.front();
    const std::size_t avail = s->len - rcv_front_off_;
    const std::size_t take = std::min(avail, out.size() - n);
    std::memcpy(out.data() + n, s->data.data() + rcv_front_off_, take);
    n += take;
    // A partial read leaves rcv_front_off_ inside the front segment. The next call resumes from
    // there.
    rcv_front_off_ += take;
    if (rcv_front_off_ == s->len) {
      rcv_queue_.pop_front();
      freeSegment(s);
      rcv_front_off_ = 0;
    }
  }
  readable_bytes_ -= n;
  // Reading frees queue space, so in-order segments waiting in rcv_buf_ can now move up.
  moveToRcvQueue();
  // The peer stopped at our zero window; tell it as soon as there is room.
  if (was_full && rcv_queue_.size() < rcv_wnd_) probe_tell_ = true;
  return n;
}

void Kcp::moveToRcvQueue() {
  // Takes only the segment whose sn is exactly rcv_nxt_. It stops at the first gap or once the
  // queue holds rcv_wnd_ segments.
  while (rcv_queue_.size() < rcv_wnd_) {
    Segment*& slot = rcvSlot(rcv_nxt_);
    Segment* s = slot;
    if (s == nullptr || s->sn != rcv_nxt_) break;
    slot = nullptr;
    ++rcv_nxt_;
    if (s->len == 0) {
      // Carries no bytes: keeping it queued would only hold a window slot
      // that no read ever frees.
      freeSegment(s);
      continue;
    }
    rcv_queue_.push_back(s);
    readable_bytes_ += s->len;
  }
}

std::uint16_t Kcp::unusedWnd() const {
  if (rcv_queue_.size() >= rcv_wnd_) return 0;
  // Capped because the wire wnd field is 16 bits.
  return static_cast<std::uint16_t>(std::min<std::size_t>(rcv_wnd_ - rcv_queue_.size(), 0xFFFF));
}

void Kcp::parseUna(std::uint32_t una) {
  // Frees every sn before una. It never passes snd_nxt_, so a una beyond what was sent cannot move
  // snd_una_ into unsent numbers.
  while (snd_una_ != snd_nxt_ && TimeDiff(una, snd_una_) > 0) {
    Segment*& slot = sndSlot(snd_una_);
    if (slot != nullptr) {
      freeSegment(slot);
      slot = nullptr;
    }
    ++snd_una_;
  }
}

void Kcp::parseAck(std::uint32_t sn) {
  // Acks outside [snd_una_, snd_nxt_) are ignored.
  if (TimeDiff(sn, snd_una_) < 0 || TimeDiff(sn, snd_nxt_) >= 0) return;
  Segment*& slot = sndSlot(sn);
  if (slot != nullptr && slot->sn == sn) {
    freeSegment(slot);
    slot = nullptr;
  }
  // Acked out of order segments leave holes; una moves to the first one
  // still outstanding.
  while (snd_una_ != snd_nxt_ && sndSlot(snd_una_) == nullptr) ++snd_una_;
}

bool Kcp::parseFastAck(std::uint32_t sn, std::uint32_t ts) {
  if (TimeDiff(sn, snd_una_) < 0 || TimeDiff(sn, snd_nxt_) >= 0) return false;
  bool due = false;
  // The acked sn itself was already freed by parseAck. A skip counts only if the segment's latest
  // transmission is no later than the echoed ts, so acks of an older round do not push a
  // retransmitted segment.
  for (std::uint32_t i = snd_una_; i != sn; ++i) {
    Segment* s = sndSlot(i);
    if (s == nullptr || s->fast_resent) continue;
    if (TimeDiff(s->ts, ts) <= 0) {
      ++s->fastack;
      if (fastresend_ > 0 && s->fastack >= fastresend_) due = true;
    }
  }
  return due;
}

void Kcp::updateAck(std::int32_t rtt) {
  // The first sample sets srtt to the sample and rttvar to half of it. A sample of 100 gives an
  // RTO of 100 + max(10, 200) = 300. A second sample of 100 moves rttvar by (0 - 50) >> 2 = -13,
  // to 37, and the RTO to 248.
  if (!rtt_sampled_) {
    rtt_sampled_ = true;
    rx_srtt_ = rtt;
    rx_rttvar_ = rtt >> 1;
  } else {
    std::int32_t delta = rtt - rx_srtt_;
    rx_srtt_ += delta >> 3;
    if (delta < 0) delta = -delta;
    // A sample well below srtt moves the variance by only a 32nd, so a lucky fast round trip
    // barely shrinks it.
    if (rtt < rx_srtt_ - rx_rttvar_) {
      rx_rttvar_ += (delta - rx_rttvar_) >> 5;
    } else {
      rx_rttvar_ += (delta - rx_rttvar_) >> 2;
    }
  }
  // Computed in 64 bits so that 4 * rttvar cannot overflow, then clamped between the mode's floor
  // and kRtoMax.
  const std::int64_t rto =
      std::int64_t{rx_srtt_} + std::max<std::int64_t>(interval_, std::int64_t{rx_rttvar_} * 4);
  rx_rto_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rto, rx_minrto_, kRtoMax));
}

KcpInputResult Kcp::Input(std::span<const std::uint8_t> pkt, bool direct, std::uint32_t now) {
  KcpInputResult r;
  if (pkt.size() < kOverhead) {
    r.malformed = true;
    return r;
  }
  const std::uint32_t prev_una = snd_una_;
  bool got_ack = false;
  std::uint32_t latest_ts = 0;
  const std::uint8_t* p = pkt.data();
  std::size_t left = pkt.size();
  // Trailing bytes shorter than a header end the loop without marking the packet malformed.
  while (left >= kOverhead) {
    const std::uint32_t conv = base::LoadLE32(p);
    const std::uint8_t cmd = p[4];
    const std::uint16_t wnd = base::LoadLE16(p + 6);
    const std::uint32_t ts = base::LoadLE32(p + 8);
    const std::uint32_t sn = base::LoadLE32(p + 12);
    const std::uint32_t una = base::LoadLE32(p + 16);
    const std::uint32_t len = base::LoadLE32(p + 20);
    // Checked whole before anything of this segment takes effect.
    if (conv != conv_ || cmd < kCmdPush || cmd > kCmdWins || len > left - kOverhead ||
        len > kMaxSegment) {
      r.malformed = true;
      break;
    }
    // Only packets straight from the peer set its window. Every command still applies una.
    if (direct) rmt_wnd_ = wnd;
    parseUna(una);
    switch (cmd) {
      case kCmdAck:
        parseAck(sn);
        if (parseFastAck(sn, ts)) r.fast_resend_due = true;
        got_ack = true;
        latest_ts = ts;
        break;
      case kCmdPush:
        // Duplicates below rcv_nxt_ pass this test and are acked again. Pushes at or beyond the
        // window end are dropped without an ack.
        if (TimeDiff(sn, rcv_nxt_ + rcv_wnd_) < 0) {
          acks_.push_back(Ack{sn, ts});
          // A full in-order push received directly is the only case whose ack may wait.
          if (!direct || len < mss_ || sn != rcv_nxt_) r.ack_urgent = true;
          if (TimeDiff(sn, rcv_nxt_) >= 0) {
            Segment*& slot = rcvSlot(sn);
            if (slot == nullptr) {
              Segment* s = newSegment();
              s->sn = sn;
              s->len = len;
              s->frg = p[5];
              std::memcpy(s->data.data(), p + kOverhead, len);
              slot = s;
            } else {
              ++counters_.dup_segments;
            }
          } else {
            ++counters_.dup_segments;
          }
        }
        break;
      case kCmdWask:
        probe_tell_ = true;
        r.ack_urgent = true;
        break;
      default:  // window tell: the wnd above is all it carries
        break;
    }
    p += kOverhead + len;
    left -= kOverhead + len;
  }
  // The RTT comes from the last ack in the packet. A negative difference, meaning a ts from the
  // future, feeds no sample.
  if (got_ack && direct) {
    const std::int32_t rtt = TimeDiff(now, latest_ts);
    if (rtt >= 0) updateAck(rtt);
  }
  moveToRcvQueue();
  r.una_advanced = snd_una_ != prev_una;
  r.acks_pending = !acks_.empty() || probe_tell_;
  r.readable = readable_bytes_ > 0;
  return r;
}

std::uint8_t* Kcp::reserve(std::size_t n) {
  // Sends the packet being built if n more bytes would pass the MTU. n must not exceed mtu_
  // itself.
  if (buf_len_ + n > mtu_) emit();
  std::uint8_t* p = buf_.data() + headroom_ + buf_len_;
  buf_len_ += n;
  return p;
}

void Kcp::emit() {
  if (buf_len_ == 0) return;
  out_->OnOutput(buf_.data(), headroom_, buf_len_);
  buf_len_ = 0;
}

std::uint8_t* Kcp::encodeHeader(std::uint8_t* p, std::uint8_t cmd, std::uint8_t frg, std::uint16_t wnd,
                                std::uint32_t ts, std::uint32_t sn, std::uint32_t una, std::uint32_t len) {
  base::StoreLE32(p, conv_);
  p[4] = cmd;
  p[5] = frg;
  base::StoreLE16(p + 6, wnd);
  base::StoreLE32(p + 8, ts);
  base::StoreLE32(p + 12, sn);
  base::StoreLE32(p + 16, una);
  base::StoreLE32(p + 20, len);
  return p + kOverhead;
}

std::uint32_t Kcp::Flush(std::uint32_t now, bool ack_only) {
  const std::uint16_t wnd = unusedWnd();
  std::uint32_t last_ts = 0, last_sn = 0;

  // Acks below rcv_nxt are covered by una; the last one still goes out so
  // that its ts keeps feeding the peer's round-trip estimate.
  for (std::size_t i = 0; i < acks_.size(); ++i) {
    const Ack& a = acks_[i];
    // The last entry is kept even when una covers it, because its ts feeds the peer's RTT.
    if (TimeDiff(a.sn, rcv_nxt_) >= 0 || i + 1 == acks_.size()) {
      encodeHeader(reserve(kOverhead), kCmdAck, 0, wnd, a.ts, a.sn, rcv_nxt_, 0);
      last_ts = a.ts;
      last_sn = a.sn;
    }
  }
  acks_.clear();

  // The first zero-window flush arms a 500 ms wait. Each expiry asks and grows the wait by half,
  // up to kProbeLimit. Flushing every 10 ms from 1000 gives asks at 1500, 2250 and 3380.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = now + probe_wait_;
    } else if (TimeDiff(now, ts_probe_) >= 0) {
      probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, kProbeLimit);
      ts_probe_ = now + probe_wait_;
      probe_ask_ = true;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  // Probes reuse the last written ack's ts and sn, or 0 when none went out.
  if (probe_ask_) encodeHeader(reserve(kOverhead), kCmdWask, 0, wnd, last_ts, last_sn, rcv_nxt_, 0);
  if (probe_tell_) encodeHeader(reserve(kOverhead), kCmdWins, 0, wnd, last_ts, last_sn, rcv_nxt_, 0);
  probe_ask_ = false;
  probe_tell_ = false;

  if (ack_only) {
    emit();
    return interval_;
  }

  // Into flight while the window allows.
  const std::uint32_t cwnd = sendWnd();
  std::uint32_t new_segs = 0;
  // Segments enter flight while fewer than min(snd_wnd_, rmt_wnd_) are outstanding.
  while (!snd_queue_.empty() && TimeDiff(snd_nxt_, snd_una_ + cwnd) < 0) {
    Segment* s = snd_queue_.front();
    snd_queue_.pop_front();
    s->sn = snd_nxt_++;
    s->xmit = 0;
    s->fastack = 0;
    s->fast_resent = false;
    sndSlot(s->sn) = s;
    ++new_segs;
  }

  // When fast resend is off, the threshold is made unreachable.
  const std::uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xFFFFFFFFu;
  // Ticks matter while segments wait to enter the window (it may open
  // without an acknowledgement), while the peer's window is shut (probes),
  // and while a segment the peer skipped waits for its early resend. Past
  // that, segments in flight only wait for their acknowledgements, which
  // bring their own flush, or their retransmission timers: a ticking owner
  // would wake every interval of a round trip and send nothing.
  bool tick = !snd_queue_.empty() || rmt_wnd_ == 0;
  std::uint32_t until_resend = 0xFFFFFFFFu;
  for (std::uint32_t sn = snd_una_; sn != snd_nxt_; ++sn) {
    Segment* s = sndSlot(sn);
    if (s == nullptr) continue;  // acknowledged out of order
    bool send = false;
    if (s->xmit == 0) {
      send = true;
      s->rto = rx_rto_;
      s->resendts = now + s->rto;
    } else if (!s->fast_resent && s->fastack >= resent) {
      send = true;
      s->fast_resent = true;
      s->rto = rx_rto_;
      s->resendts = now + s->rto;
      ++counters_.fast_resends;
    } else if (!s->fast_resent && s->fastack > 0 && new_segs == 0) {
      send = true;
      s->fast_resent = true;
      s->rto = rx_rto_;
      s->resendts = now + s->rto;
      ++counters_.early_resends;
    } else if (TimeDiff(now, s->resendts) >= 0) {
      send = true;
      // In no-delay mode the timeout grows by half the RTO: 200 becomes 300, then 400.
      s->rto += nodelay_ ? rx_rto_ / 2 : rx_rto_;
      s->resendts = now + s->rto;
      s->fastack = 0;
      s->fast_resent = false;
      ++counters_.retransmits;
    }
    if (send) {
      ++s->xmit;
      s->ts = now;
      std::uint8_t* p = reserve(kOverhead + s->len);
      p = encodeHeader(p, kCmdPush, s->frg, wnd, s->ts, s->sn, rcv_nxt_, s->len);
      std::memcpy(p, s->data.data(), s->len);
      ++counters_.segs_sent;
      // dead_ is only a flag. Resending continues.
      if (s->xmit >= kDeadLink) dead_ = true;
    }
    if (s->fastack > 0 && !s->fast_resent) tick = true;
    const std::int32_t until = TimeDiff(s->resendts, now);
    if (until > 0 && static_cast<std::uint32_t>(until) < until_resend) {
      until_resend = static_cast<std::uint32_t>(until);
    }
  }
  emit();
  // With nothing awaiting a timeout, the interval is returned. A lone segment sent at 0 with an
  // RTO of 200 and flushed at 6 gives 194.
  if (until_resend == 0xFFFFFFFFu) return interval_;
  return tick ? std::min(interval_, until_resend) : until_resend;
}

}  // namespace tarvosel::kcp
