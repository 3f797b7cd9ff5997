// Cost of the clip player's two sample loops: resampling a clip at load time
// and mixing the playing sequences on the device thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "internal/audio/mixer.h"
#include "internal/audio/resample.h"

namespace tarvosel::audio {
namespace {

std::vector<float> tone(std::size_t frames, int rate) {
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
  }
  return v;
}

// One second of mono at 48 kHz to 44.1 kHz, as a clip of another rate is at
// start-up.
void BM_Resample1s(benchmark::State& state) {
  const auto in = tone(48000, 48000);
  for (auto _ : state) {
    auto out = Resample(in, 1, 48000, 44100);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 44100);
  state.SetLabel("output frames/s");
}
BENCHMARK(BM_Resample1s);

// One 100 ms device buffer (4410 stereo frames) with n sequences playing.
void BM_MixBuffer(benchmark::State& state) {
  auto clip = std::make_shared<Pcm>();
  clip->sampleRate = 44100;
  clip->channels = 1;
  clip->samples = tone(44100 * 60, 44100);
  std::vector<float> out(4410 * 2);
  Mixer m;
  for (int i = 0; i < state.range(0); ++i) m.Add(std::make_unique<ClipStream>(clip));
  for (auto _ : state) {
    m.Fill(out, 2);
    benchmark::DoNotOptimize(out.data());
    if (m.Playing() == 0) {
      state.PauseTiming();
      for (int i = 0; i < state.range(0); ++i) m.Add(std::make_unique<ClipStream>(clip));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * 4410);
}
BENCHMARK(BM_MixBuffer)->Arg(1)->Arg(2)->Arg(4);

}  // namespace
}  // namespace tarvosel::audio
