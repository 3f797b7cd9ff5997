/*
 * Tests the stream classes, the mixer and Resample with small hand-built clips whose samples are
 * easy to trace. constClip holds one value throughout. rampClip counts up by one per frame, so the
 * output shows which frame of which clip landed where. The resampling tests check a resampled sine
 * sample by sample and also its frequency, through a least-squares fit. They also check that
 * stereo channels stay apart when resampled.
 */
#include "internal/audio/mixer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "internal/audio/resample.h"

namespace tarvosel::audio {
namespace {

std::shared_ptr<const Pcm> constClip(std::size_t frames, float v, int channels = 1, int rate = 44100) {
  auto p = std::make_shared<Pcm>();
  p->sampleRate = rate;
  p->channels = channels;
  p->bitsPerSample = 32;
  p->samples.assign(frames * static_cast<std::size_t>(channels), v);
  return p;
}

// Mono ramp in which frame i holds start + i; e.g. rampClip(3, 200) gives 200, 201, 202.
std::shared_ptr<const Pcm> rampClip(std::size_t frames, float start) {
  auto p = std::make_shared<Pcm>();
  p->sampleRate = 44100;
  p->channels = 1;
  for (std::size_t i = 0; i < frames; ++i) p->samples.push_back(start + static_cast<float>(i));
  return p;
}

TEST(AudioSequenceStream, PlaysPartsBackToBackAcrossReads) {
  std::vector<std::unique_ptr<Stream>> parts;
  parts.push_back(std::make_unique<ClipStream>(rampClip(5, 100)));
  parts.push_back(std::make_unique<ClipStream>(rampClip(0, 0)));  // an empty clip adds nothing
  parts.push_back(std::make_unique<ClipStream>(rampClip(3, 200)));
  parts.push_back(std::make_unique<ClipStream>(rampClip(4, 300)));
  SequenceStream seq(std::move(parts));
  std::vector<float> got;
  std::vector<float> buf(5);
  // Reads of 5 frames go as follows. The first takes 100 to 104. The second skips the empty clip,
  // takes 200 to 202, then 300 and 301. The third takes 302 and 303 and stops, since 2 is less
  // than 5.
  for (;;) {
    const std::size_t n = seq.Read(buf, 1);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < buf.size()) break;
  }
  EXPECT_THAT(got, testing::ElementsAre(100, 101, 102, 103, 104, 200, 201, 202, 300, 301, 302, 303));
  // Once every part has ended, current_ lies past the last part and Read returns 0.
  EXPECT_EQ(seq.Read(buf, 1), 0u);
}

TEST(AudioClipStream, MapsChannels) {
  auto stereo = std::make_shared<Pcm>();
  stereo->sampleRate = 44100;
  stereo->channels = 2;
  stereo->samples = {0.2f, 0.4f, -0.2f, -0.6f};
  std::vector<float> mono(2);
  ClipStream s1(stereo);
  ASSERT_EQ(s1.Read(mono, 1), 2u);
  // (0.2 + 0.4) / 2 = 0.3 and (-0.2 - 0.6) / 2 = -0.4, so mono takes the average of the source
  // channels.
  EXPECT_FLOAT_EQ(mono[0], 0.3f);
  EXPECT_FLOAT_EQ(mono[1], -0.4f);

  std::vector<float> wide(4);
  ClipStream s2(rampClip(2, 1));
  ASSERT_EQ(s2.Read(wide, 2), 2u);
  // A mono source is spread to both channels of each frame.
  EXPECT_THAT(wide, testing::ElementsAre(1, 1, 2, 2));
}

TEST(AudioMixer, SumsClampsAndDropsEndedStreams) {
  Mixer m;
  m.Add(std::make_unique<ClipStream>(constClip(6, 0.7f)));
  m.Add(std::make_unique<ClipStream>(constClip(3, 0.6f)));
  m.Add(std::make_unique<ClipStream>(constClip(2, -0.9f)));
  std::vector<float> out(8);
  m.Fill(out, 2);  // 4 frames of stereo
  // Frames 0-1: 0.7 + 0.6 - 0.9; frame 2: 0.7 + 0.6 clamps to 1; frame 3: 0.7.
  EXPECT_NEAR(out[0], 0.4f, 1e-6);
  EXPECT_NEAR(out[3], 0.4f, 1e-6);
  EXPECT_EQ(out[4], 1.0f);
  EXPECT_EQ(out[5], 1.0f);
  EXPECT_NEAR(out[6], 0.7f, 1e-6);
  // The 3-frame and 2-frame clips fell short of the 4 frames asked for and were dropped; the
  // 6-frame clip still has 2 frames.
  EXPECT_EQ(m.Playing(), 1u);

  Mixer neg;
  neg.Add(std::make_unique<ClipStream>(constClip(4, -0.8f)));
  neg.Add(std::make_unique<ClipStream>(constClip(4, -0.8f)));
  std::vector<float> o2(4);
  neg.Fill(o2, 1);
  // -0.8 + -0.8 = -1.6, which clamps to -1 at the low end.
  for (float v : o2) EXPECT_EQ(v, -1.0f);

  // Nothing playing: silence, even over stale scratch data.
  m.Fill(out, 2);
  // The first Fill plays the last 2 frames of the 6-frame clip, which then ends and is dropped;
  // the second runs with no stream at all.
  m.Fill(out, 2);
  EXPECT_EQ(m.Playing(), 0u);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

// Frequency of a sampled tone by least squares against sin and cos at each
// candidate frequency: the best fit names the tone.
double dominantFrequency(const std::vector<float>& x, int rate, double lo, double hi, double step) {
  // bestPower starts below any sum of squares, so the first candidate always sets best.
  double best = 0, bestPower = -1;
  for (double f = lo; f <= hi; f += step) {
    double s = 0, c = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double ph = 2 * std::numbers::pi * f * static_cast<double>(i) / rate;
      s += x[i] * std::sin(ph);
      c += x[i] * std::cos(ph);
    }
    if (s * s + c * c > bestPower) {
      bestPower = s * s + c * c;
      best = f;
    }
  }
  return best;
}

TEST(AudioResample, SineKeepsItsFrequency) {
  struct Case {
    int inRate, outRate;
    double freq;
  } cases[] = {{22050, 44100, 1000}, {22050, 44100, 3150}, {48000, 44100, 1000}, {44100, 48000, 2500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inRate << "->" << c.outRate << " " << c.freq << " Hz");
    const std::size_t inFrames = static_cast<std::size_t>(c.inRate) / 5;  // 200 ms
    std::vector<float> in(inFrames);
    for (std::size_t i = 0; i < inFrames; ++i) {
      in[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * c.freq * static_cast<double>(i) / c.inRate));
    }
    auto out = Resample(in, 1, c.inRate, c.outRate);
    // 200 ms in gives 200 ms out; e.g. 4410 frames at 22050 Hz become 8820 frames at 44100 Hz.
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.outRate) / 5);
    // Away from the ends (where the missing neighbours count as silence)
    // every output sample lies on the ideal sine at the new rate.
    double maxErr = 0;
    for (std::size_t j = 16; j + 16 < out.size(); ++j) {
      const double want = 0.5 * std::sin(2 * std::numbers::pi * c.freq * static_cast<double>(j) / c.outRate);
      maxErr = std::max(maxErr, std::abs(out[j] - want));
    }
    EXPECT_LT(maxErr, 2e-3);
    // The fit scans 50 Hz either side in 5 Hz steps, so the tolerance allows one step off.
    EXPECT_NEAR(dominantFrequency(out, c.outRate, c.freq - 50, c.freq + 50, 5), c.freq, 5);
  }
}

TEST(AudioResample, StereoChannelsStaySeparateAndSameRateCopies) {
  std::vector<float> in;
  for (int i = 0; i < 100; ++i) {
    in.push_back(0.25f);
    in.push_back(-0.5f);
  }
  auto out = Resample(in, 2, 22050, 44100);
  // 100 stereo frames at 22050 Hz become 200 frames, or 400 samples, at 44100 Hz.
  ASSERT_EQ(out.size(), 400u);
  // Frames 10 to 189 keep clear of the ends, where the silence beyond the input pulls values
  // toward zero.
  for (std::size_t j = 10; j < 190; ++j) {
    EXPECT_NEAR(out[2 * j], 0.25f, 1e-5);
    EXPECT_NEAR(out[2 * j + 1], -0.5f, 1e-5);
  }
  EXPECT_EQ(Resample(in, 2, 44100, 44100), in);
  // With zero channels there are no frames, so the result is empty.
  EXPECT_TRUE(Resample(in, 0, 44100, 48000).empty());
}

}  // namespace
}  // namespace tarvosel::audio
