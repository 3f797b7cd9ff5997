// Sample-rate conversion of a whole clip, done once when the clip is loaded.
#pragma once

#include <span>
#include <vector>

namespace tarvosel::audio {

// Converts interleaved frames from inRate to outRate. Each output frame is a
// Lagrange polynomial through the 8 nearest input frames (3 before the
// position, 4 after, in the manner of a quality-4 interpolating resampler);
// frames beyond either end of the clip count as silence. The result holds
// round(frames * outRate / inRate) frames.
std::vector<float> Resample(std::span<const float> in, int channels, int inRate, int outRate);

}  // namespace tarvosel::audio
