// Streams of frames and the mixer that sums every playing stream into the
// output's buffer. The output device pulls from the mixer on its own thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/audio/pcm.h"

namespace tarvosel::audio {

class Stream {
 public:
  virtual ~Stream() = default;
  // Writes up to out.size() / channels frames, interleaved with the given
  // channel count, and returns how many it wrote; fewer than asked means the
  // stream has ended.
  virtual std::size_t Read(std::span<float> out, int channels) = 0;
};

// A fresh read position over a clip held in memory; the clip is shared, so
// any number of streams can play it at once.
class ClipStream final : public Stream {
 public:
  explicit ClipStream(std::shared_ptr<const Pcm> clip) : clip_(std::move(clip)) {}
  std::size_t Read(std::span<float> out, int channels) override;

 private:
  std::shared_ptr<const Pcm> clip_;
  std::size_t pos_ = 0;  // in frames
};

// Plays its streams one after another with no gap: a read that reaches the
// end of one stream goes on with the next.
class SequenceStream final : public Stream {
 public:
  explicit SequenceStream(std::vector<std::unique_ptr<Stream>> parts) : parts_(std::move(parts)) {}
  std::size_t Read(std::span<float> out, int channels) override;

 private:
  std::vector<std::unique_ptr<Stream>> parts_;
  std::size_t current_ = 0;
};

// What an output device pulls its frames from.
class Source {
 public:
  virtual ~Source() = default;
  // Fills all of out (interleaved, channels per frame); silence where
  // nothing plays.
  virtual void Fill(std::span<float> out, int channels) = 0;
};

// Sums every added stream; a stream is dropped once it ends. The sum is
// clamped to [-1, 1] so that two loud clips at once saturate rather than
// wrap around in the device's integer conversion.
class Mixer final : public Source {
 public:
  void Add(std::unique_ptr<Stream> s);
  void Fill(std::span<float> out, int channels) override;
  std::size_t Playing() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::vector<float> scratch_;
};

}  // namespace tarvosel::audio
