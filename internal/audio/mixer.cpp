/*
 * Turns shared clips, and sequences of streams, into interleaved float frames at whatever channel
 * count the output asks for, and sums every playing stream into one buffer. A stream signals its
 * end by writing fewer frames than asked. SequenceStream moves on to its next part on that signal,
 * and Mixer drops the stream on it. Mixer's mutex guards the stream list and the scratch buffer,
 * because Add is called from other threads while Fill runs on the device's thread.
 */
#include "internal/audio/mixer.h"

#include <algorithm>

namespace tarvosel::audio {
namespace {

// Copies frames between channel layouts: mono is spread to every channel,
// many channels fold into mono by their average, and otherwise channel c
// takes source channel c (wrapping when the source has fewer).
void mapFrames(const float* src, int srcCh, float* dst, int dstCh, std::size_t frames) {
  if (srcCh == dstCh) {
    std::copy(src, src + frames * static_cast<std::size_t>(srcCh), dst);
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    const float* in = src + f * static_cast<std::size_t>(srcCh);
    float* o = dst + f * static_cast<std::size_t>(dstCh);
    if (dstCh == 1) {
      float sum = 0;
      for (int c = 0; c < srcCh; ++c) sum += in[c];
      // Example: the stereo frame (0.2, 0.4) folds to the mono value 0.3.
      o[0] = sum / static_cast<float>(srcCh);
    } else {
      // Example: mono to stereo writes in[0] to both channels, and stereo to four channels takes
      // source channels 0, 1, 0, 1.
      for (int c = 0; c < dstCh; ++c) o[c] = in[c % srcCh];
    }
  }
}

}  // namespace

std::size_t ClipStream::Read(std::span<float> out, int channels) {
  if (channels <= 0 || !clip_ || clip_->channels <= 0) return 0;
  const std::size_t want = out.size() / static_cast<std::size_t>(channels);
  // The read is cut to the frames left, so once pos_ reaches the end every read returns 0 and the
  // stream counts as ended.
  const std::size_t n = std::min(want, clip_->Frames() - pos_);
  mapFrames(clip_->samples.data() + pos_ * static_cast<std::size_t>(clip_->channels), clip_->channels,
            out.data(), channels, n);
  pos_ += n;
  return n;
}

std::size_t SequenceStream::Read(std::span<float> out, int channels) {
  if (channels <= 0) return 0;
  const std::size_t want = out.size() / static_cast<std::size_t>(channels);
  std::size_t done = 0;
  while (done < want && current_ < parts_.size()) {
    const std::size_t n =
        parts_[current_]->Read(out.subspan(done * static_cast<std::size_t>(channels),
                                           (want - done) * static_cast<std::size_t>(channels)),
                               channels);
    done += n;
    // A part that filled all it was asked for stays current, since it may still have frames for
    // the next Read.
    if (done < want) ++current_;  // that part ended; the next one fills the rest
  }
  return done;
}

void Mixer::Add(std::unique_ptr<Stream> s) {
  if (!s) return;
  std::lock_guard lk(mu_);
  streams_.push_back(std::move(s));
}

std::size_t Mixer::Playing() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

void Mixer::Fill(std::span<float> out, int channels) {
  // Zeroing first makes frames past a stream's end come out as silence, and also a tail too short
  // to hold one frame.
  std::fill(out.begin(), out.end(), 0.0f);
  if (channels <= 0) return;
  const std::size_t frames = out.size() / static_cast<std::size_t>(channels);
  const std::size_t used = frames * static_cast<std::size_t>(channels);
  std::lock_guard lk(mu_);
  scratch_.resize(used);
  for (auto it = streams_.begin(); it != streams_.end();) {
    // Each stream writes into scratch_ rather than out, because Read overwrites its buffer; only
    // the first n frames are then added.
    const std::size_t n = (*it)->Read(std::span<float>(scratch_.data(), used), channels);
    const std::size_t samples = n * static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < samples; ++i) out[i] += scratch_[i];
    if (n < frames) {
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
}

}  // namespace tarvosel::audio
