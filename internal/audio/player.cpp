/*
 * Loads every clip once into shared, read-only buffers and plays sequences of them with a per-key
 * repeat window. NewPlayer reads each key's file, decodes it, opens the output at the rate of the
 * first usable clip, resamples later clips to that rate and stores them in buffers_. PlaySeqDedupe
 * gathers the stored clips through streamers, checks and records a steady start time for the
 * dedupe key under mu_, then hands one SequenceStream to play_, which by default adds it to the
 * mixer the output pulls from. buffers_ and rate_ are written only while NewPlayer builds the
 * player; lastPlayed_ is the only state changed by later calls.
 */
#include "internal/audio/player.h"

#include "internal/audio/resample.h"
#include "internal/base/format.h"
#include "internal/base/log.h"

namespace tarvosel::audio {

// output_ is null when no clip loaded, because the output only opens at the first decoded clip.
Player::~Player() {
  if (output_) output_->Close();
}

bool Player::Has(std::string_view key) const { return buffers_.find(key) != buffers_.end(); }

// buffers_ uses std::less<>, so a string_view key is looked up without building a std::string; a
// missing key gives nullptr.
std::shared_ptr<const Pcm> Player::Clip(std::string_view key) const {
  auto it = buffers_.find(key);
  return it == buffers_.end() ? nullptr : it->second;
}

// Keys with no loaded clip are dropped, and the rest keep the order of keys, which is the order
// the sequence plays in.
std::vector<std::unique_ptr<Stream>> Player::streamers(std::span<const std::string_view> keys) const {
  std::vector<std::unique_ptr<Stream>> out;
  for (auto key : keys) {
    if (auto clip = Clip(key)) out.push_back(std::make_unique<ClipStream>(std::move(clip)));
  }
  return out;
}

void Player::PlaySeqDedupe(std::string_view dedupeKey, std::chrono::nanoseconds window,
                           std::span<const std::string_view> keys) {
  // NewPlayer always sets play_, but SetPlayForTest can replace it with an empty function.
  if (!play_) return;
  auto streams = streamers(keys);
  // Returning before the lock means a call with no playable clip records no start time, so it
  // cannot suppress a later call under the same dedupe key.
  if (streams.empty()) return;
  // Steady time: a change of the wall clock must neither mute an alert nor
  // let a repeat through.
  const auto now = clock_->Steady();
  {
    std::lock_guard lk(mu_);
    auto it = lastPlayed_.find(dedupeKey);
    // The window is half-open: with a start at 0 s and a 5 s window, a call at 4 s returns and a
    // call at 5 s plays. A suppressed call returns before the update, so repeats keep measuring
    // from the first start rather than extending the window.
    if (it != lastPlayed_.end() && now - it->second < window) return;
    if (it != lastPlayed_.end()) {
      it->second = now;
    } else {
      // The key is copied into a std::string only on the first insert; the lookup above used the
      // view.
      lastPlayed_.emplace(std::string(dedupeKey), now);
    }
  }
  // play_ runs after the lock is released, so mu_ is held only for the map update.
  play_(std::make_unique<SequenceStream>(std::move(streams)));
}

base::Result<std::unique_ptr<Player>> NewPlayer(const FileTree& fsys, std::string_view prefix,
                                               std::span<const std::string_view> keys, PlayerOptions opts) {
  // Any option left empty falls back to the platform MP3 decoder, the default output or the
  // process log.
  if (!opts.decode) opts.decode = DecodeMp3;
  if (!opts.openOutput) opts.openOutput = OpenDefaultOutput;
  if (!opts.log) opts.log = [](std::string_view line) { base::LogLine(line); };
  // make_unique cannot reach the private constructor; NewPlayer is a friend, so it uses new
  // directly.
  std::unique_ptr<Player> p(new Player());
  p->clock_ = opts.clock ? opts.clock : &base::SystemClock();
  Player* raw = p.get();
  // The raw pointer stays valid because play_ is a member of the player it points to and is
  // destroyed with it.
  p->play_ = [raw](std::unique_ptr<Stream> s) { raw->mixer_.Add(std::move(s)); };

  for (auto key : keys) {
    // Prefix "sounds" and key "viv" give "sounds/viv.mp3"; an empty prefix gives "viv.mp3".
    std::string path = prefix.empty() ? base::Sprintf("%s.mp3", key) : base::Sprintf("%s/%s.mp3", prefix, key);
    auto bytes = fsys.ReadFile(path);
    if (!bytes) {
      opts.log(base::Sprintf("audio: asset %s: %v", key, bytes.error()));
      continue;
    }
    auto pcm = opts.decode(*bytes);
    if (!pcm) {
      opts.log(base::Sprintf("audio: decode %s: %v", key, pcm.error()));
      continue;
    }
    // A zero or negative rate or channel count would make Frames report 0 and Resample return
    // nothing, so such a clip is logged and skipped.
    if (pcm->sampleRate <= 0 || pcm->channels <= 0) {
      opts.log(base::Sprintf("audio: decode %s: invalid format %d Hz, %d channels", key, pcm->sampleRate,
                             pcm->channels));
      continue;
    }
    // Example: 44100 Hz × 100 ms / 1000 = 4410 frames. The product is formed in 64 bits so a large
    // rate cannot overflow int.
    if (!p->output_) {
      const int bufferFrames = static_cast<int>(
          static_cast<std::int64_t>(pcm->sampleRate) * kOutputBuffer.count() / 1000);
      auto out = opts.openOutput(pcm->sampleRate, bufferFrames, p->mixer_);
      // Failing to open the output aborts the whole load, unlike a bad clip, which is only logged;
      // the partly built player is discarded.
      if (!out) return base::Fail(base::Errorf("speaker init: %w", out.error()));
      p->output_ = std::move(*out);
      p->rate_ = pcm->sampleRate;
    }
    // Example: 441 frames at 44100 Hz become round(441 × 48000 / 44100) = 480 frames at 48000 Hz.
    if (pcm->sampleRate != p->rate_) {
      pcm->samples = Resample(pcm->samples, pcm->channels, pcm->sampleRate, p->rate_);
      pcm->sampleRate = p->rate_;
    }
    // A key listed twice replaces its earlier clip.
    p->buffers_[std::string(key)] = std::make_shared<const Pcm>(std::move(*pcm));
  }
  return p;
}

}  // namespace tarvosel::audio
