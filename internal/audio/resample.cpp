#include "internal/audio/resample.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tarvosel::audio {
namespace {

// Nodes of the interpolating polynomial, relative to the input frame just at
// or before the output position.
constexpr int kFirstNode = -3;
constexpr int kNodes = 8;

}  // namespace

std::vector<float> Resample(std::span<const float> in, int channels, int inRate, int outRate) {
  if (channels <= 0 || inRate <= 0 || outRate <= 0) return {};
  const auto inFrames = static_cast<std::int64_t>(in.size() / static_cast<std::size_t>(channels));
  if (inRate == outRate) return std::vector<float>(in.begin(), in.begin() + inFrames * channels);
  const auto outFrames = static_cast<std::int64_t>(
      std::llround(static_cast<double>(inFrames) * outRate / static_cast<double>(inRate)));
  std::vector<float> out(static_cast<std::size_t>(outFrames * channels));
  // Position in input frames of output frame j: j * inRate / outRate, kept as
  // a whole part and a remainder over outRate so long clips do not drift.
  for (std::int64_t j = 0; j < outFrames; ++j) {
    const std::int64_t num = j * inRate;
    const std::int64_t base = num / outRate;
    const double t = static_cast<double>(num % outRate) / outRate;  // in [0, 1)
    double weights[kNodes];
    for (int k = 0; k < kNodes; ++k) {
      const double xk = kFirstNode + k;
      double w = 1;
      for (int m = 0; m < kNodes; ++m) {
        if (m == k) continue;
        const double xm = kFirstNode + m;
        w *= (t - xm) / (xk - xm);
      }
      weights[k] = w;
    }
    for (int c = 0; c < channels; ++c) {
      double acc = 0;
      for (int k = 0; k < kNodes; ++k) {
        const std::int64_t idx = base + kFirstNode + k;
        if (idx < 0 || idx >= inFrames) continue;
        acc += weights[k] * in[static_cast<std::size_t>(idx * channels + c)];
      }
      out[static_cast<std::size_t>(j * channels + c)] = static_cast<float>(acc);
    }
  }
  return out;
}

}  // namespace tarvosel::audio
