// Decoded sound held in memory, and the MP3 decoder seam that makes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace tarvosel::audio {

// Interleaved samples in [-1, 1]. bitsPerSample is the precision the decoder
// delivered; the samples themselves are always held as floats, which keeps
// the mixer and the resampler to one sample type.
struct Pcm {
  int sampleRate = 0;
  int channels = 0;
  int bitsPerSample = 0;
  std::vector<float> samples;

  std::size_t Frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

// Decodes a whole MP3 file. Linux: libmpg123; Windows: the Media Foundation
// source reader. Fails on bytes that hold no decodable MPEG audio.
base::Result<Pcm> DecodeMp3(std::span<const std::uint8_t> data);

using Decoder = std::function<base::Result<Pcm>(std::span<const std::uint8_t>)>;

}  // namespace tarvosel::audio
