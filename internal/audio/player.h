// The in-memory clip player: every clip is decoded once at start, resampled
// to the output's rate, and kept; playing a sequence only reads memory.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/audio/files.h"
#include "internal/audio/mixer.h"
#include "internal/audio/output.h"
#include "internal/audio/pcm.h"
#include "internal/base/clock.h"

namespace tarvosel::audio {

// The output buffer: 100 ms of sound, a tenth of the output's rate in frames.
inline constexpr std::chrono::milliseconds kOutputBuffer{100};

struct PlayerOptions {
  Decoder decode;            // default DecodeMp3
  OutputOpener openOutput;   // default OpenDefaultOutput
  // Where "audio: ..." lines go; default the process logger. The tray passes
  // a HeldLog's Line so that nothing is lost before its log file is open.
  std::function<void(std::string_view)> log;
  // The repeat window runs on this clock's steady time; default the system's.
  const base::Clock* clock = nullptr;
};

class Player {
 public:
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  bool Has(std::string_view key) const;
  // Plays the loaded clips of keys back to back (keys without a clip are
  // left out), unless a sequence under dedupeKey started less than window
  // ago. Returns at once; the output plays and mixes on its own thread.
  void PlaySeqDedupe(std::string_view dedupeKey, std::chrono::nanoseconds window,
                     std::span<const std::string_view> keys);

  // The output's rate, or 0 when no clip loaded and the output never opened.
  int OutputRate() const { return rate_; }
  // The decoded clip under key, or nullptr.
  std::shared_ptr<const Pcm> Clip(std::string_view key) const;

  // Replaces what a started sequence is handed to (by default the output's
  // mixer). For tests only; call before any sequence plays.
  void SetPlayForTest(std::function<void(std::unique_ptr<Stream>)> play) { play_ = std::move(play); }

 private:
  friend base::Result<std::unique_ptr<Player>> NewPlayer(const FileTree&, std::string_view,
                                                         std::span<const std::string_view>, PlayerOptions);
  Player() = default;
  std::vector<std::unique_ptr<Stream>> streamers(std::span<const std::string_view> keys) const;

  // Written only in NewPlayer; read without a lock afterwards.
  std::map<std::string, std::shared_ptr<const Pcm>, std::less<>> buffers_;
  int rate_ = 0;
  const base::Clock* clock_ = nullptr;
  std::function<void(std::unique_ptr<Stream>)> play_;

  std::mutex mu_;  // guards lastPlayed_
  std::map<std::string, base::SteadyTime, std::less<>> lastPlayed_;

  // Declared last: destroyed first, so the device stops pulling before the
  // mixer it pulls from goes away.
  Mixer mixer_;
  std::unique_ptr<Output> output_;
};

// Loads prefix + "/" + key + ".mp3" for every key in order. A clip that
// cannot be read or decoded is logged ("audio: asset %s: %v", "audio: decode
// %s: %v") and skipped. The output opens at the first decoded clip's rate;
// when it cannot, the result is the error "speaker init: %w". No clip at all
// is not an error: the player then never plays.
base::Result<std::unique_ptr<Player>> NewPlayer(const FileTree& fsys, std::string_view prefix,
                                               std::span<const std::string_view> keys,
                                               PlayerOptions opts = {});

}  // namespace tarvosel::audio
