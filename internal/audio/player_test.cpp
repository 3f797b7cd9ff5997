/*
 * Tests the clip player through NewPlayer with a fake decoder, plus the held log, the WAV capture
 * and the MP3 decoder. The fixture's opener records the rate, the buffer size and how many times
 * it was called, then delegates either to a WavCapture or to a null output. A FakeClock drives the
 * repeat window on steady time separately from wall time. Capture tests pull frames by hand and
 * check the mixed samples run by run.
 */
#include "internal/audio/player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/audio/held_log.h"
#include "internal/base/bytes.h"
#include "internal/base/log.h"
#include "tests/support/log_capture.h"

namespace tarvosel::audio {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// Clips for the fake decoder: 'F', rate (LE32), frame count (LE32), and one
// byte whose value / 100 fills every sample. Anything else does not decode.
std::vector<std::uint8_t> fakeClip(int rate, std::uint32_t frames, std::uint8_t level) {
  // Byte 0 is 'F', bytes 1–4 hold the rate, bytes 5–8 the frame count and byte 9 the level:
  // exactly the 10 bytes fakeDecode requires.
  std::vector<std::uint8_t> b(10);
  b[0] = 'F';
  base::StoreLE32(&b[1], static_cast<std::uint32_t>(rate));
  base::StoreLE32(&b[5], frames);
  b[9] = level;
  return b;
}

// The result is always mono and 16-bit; level 30 fills every sample with 0.3. Any other size or
// first byte fails with "not a clip", which one test expects to see in the log.
base::Result<Pcm> fakeDecode(std::span<const std::uint8_t> b) {
  if (b.size() != 10 || b[0] != 'F') return base::Fail(base::Errorf("not a clip"));
  Pcm p;
  p.sampleRate = static_cast<int>(base::LoadLE32(&b[1]));
  p.channels = 1;
  p.bitsPerSample = 16;
  p.samples.assign(base::LoadLE32(&b[5]), static_cast<float>(b[9]) / 100.0f);
  return p;
}

struct Opened {
  int rate = 0;
  int bufferFrames = 0;
  int count = 0;
};

class AudioPlayerTest : public testing::Test {
 protected:
  PlayerOptions opts(std::shared_ptr<WavCapture> cap = nullptr) {
    PlayerOptions o;
    o.decode = fakeDecode;
    o.clock = &clock_;
    o.log = [this](std::string_view l) { lines_.emplace_back(l); };
    // Without a capture, a null output paced by the system clock is opened, so tests that never
    // pull still get an output.
    auto inner = cap ? cap->Opener() : OutputOpener([](int r, int f, Source& s) {
      return OpenNullOutput(r, f, s, base::SystemClock());
    });
    // The wrapper records what NewPlayer asked for before delegating, which lets tests check the
    // rate, the buffer frames and that the output opened only once.
    o.openOutput = [this, inner](int rate, int frames, Source& s) {
      opened_.rate = rate;
      opened_.bufferFrames = frames;
      ++opened_.count;
      return inner(rate, frames, s);
    };
    return o;
  }

  base::FakeClock clock_;
  std::vector<std::string> lines_;
  Opened opened_;
};

constexpr std::string_view kCountdownAndViv[] = {"three", "two", "one", "viv"};

TEST_F(AudioPlayerTest, SequencePlaysGapFreeIntoCapture) {
  MemoryFiles fs;
  fs.Put("sounds/three.mp3", fakeClip(44100, 300, 10));
  fs.Put("sounds/two.mp3", fakeClip(44100, 200, 20));
  fs.Put("sounds/one.mp3", fakeClip(44100, 100, 30));
  fs.Put("sounds/viv.mp3", fakeClip(44100, 250, 40));
  auto cap = WavCapture::Make(1);
  // The load order differs from the play order, which shows that playback follows the keys passed
  // to PlaySeqDedupe.
  const std::string_view keys[] = {"viv", "one", "two", "three"};
  auto p = NewPlayer(fs, "sounds", keys, opts(cap));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(opened_.rate, 44100);
  // 44100 Hz over the 100 ms buffer gives 4410 frames.
  EXPECT_EQ(opened_.bufferFrames, 4410);
  EXPECT_EQ(opened_.count, 1);
  EXPECT_TRUE(lines_.empty());

  (*p)->PlaySeqDedupe("viv", 5s, kCountdownAndViv);
  // Pull in odd-sized pieces, as a device would, past the end.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(cap->Pull(97));
  // Nine pulls of 97 frames give 873 mono samples. The clips total 850 frames, so the last 23 must
  // be silence, with no gap or overlap between clips.
  auto s = cap->Samples();
  ASSERT_EQ(s.size(), 873u);
  auto countRun = [&](std::size_t from, float v) {
    std::size_t n = 0;
    while (from + n < s.size() && std::abs(s[from + n] - v) < 1e-6) ++n;
    return n;
  };
  // The runs start at 0, 300, 500, 600 and 850, the running totals of the frame counts of three,
  // two, one and viv.
  EXPECT_EQ(countRun(0, 0.1f), 300u);
  EXPECT_EQ(countRun(300, 0.2f), 200u);
  EXPECT_EQ(countRun(500, 0.3f), 100u);
  EXPECT_EQ(countRun(600, 0.4f), 250u);
  EXPECT_EQ(countRun(850, 0.0f), 23u);
}

TEST_F(AudioPlayerTest, RepeatWithinWindowIsSuppressedOnTheSteadyClock) {
  MemoryFiles fs;
  fs.Put("viv.mp3", fakeClip(44100, 10, 50));
  const std::string_view keys[] = {"viv"};
  auto p = NewPlayer(fs, "", keys, opts());
  ASSERT_TRUE(p.has_value());
  int plays = 0;
  (*p)->SetPlayForTest([&](std::unique_ptr<Stream>) { ++plays; });

  (*p)->PlaySeqDedupe("viv", 5s, keys);
  EXPECT_EQ(plays, 1);
  // 4 s after the first start is still inside the 5 s window.
  clock_.Advance(4s);
  (*p)->PlaySeqDedupe("viv", 5s, keys);  // suppressed: must not move the recorded start
  EXPECT_EQ(plays, 1);
  // Only wall time moves here; steady time still reads 4 s after the start.
  clock_.SetWall(clock_.Now() + 1h);  // a wall-clock jump changes nothing
  (*p)->PlaySeqDedupe("viv", 5s, keys);
  EXPECT_EQ(plays, 1);
  (*p)->PlaySeqDedupe("other", 5s, keys);  // another key has its own window
  EXPECT_EQ(plays, 2);
  // The suppressed calls left the recorded start alone, so this call is exactly 5 s after it and
  // the half-open window lets it play.
  clock_.Advance(1s);  // exactly 5 s after the first start
  (*p)->PlaySeqDedupe("viv", 5s, keys);
  EXPECT_EQ(plays, 3);
  const std::string_view none[] = {"missing"};
  (*p)->PlaySeqDedupe("quiet", 5s, none);  // nothing loaded: nothing plays, nothing recorded
  EXPECT_EQ(plays, 3);
}

TEST_F(AudioPlayerTest, MissingAndBrokenClipsAreLoggedAndSkipped) {
  MemoryFiles fs;
  fs.Put("sounds/bfo.mp3", {1, 2, 3});               // does not decode
  // bfo fails to decode, so fate is the first usable clip: the output opens at 48000 Hz with 4800
  // buffer frames.
  fs.Put("sounds/fate.mp3", fakeClip(48000, 480, 10));  // first decodable: sets the rate
  fs.Put("sounds/viv.mp3", fakeClip(44100, 441, 10));
  fs.Put("sounds/three.mp3", fakeClip(48000, 48, 10));
  const std::string_view keys[] = {"bfo", "fate", "viv", "two", "three"};
  auto p = NewPlayer(fs, "sounds", keys, opts());
  ASSERT_TRUE(p.has_value());
  EXPECT_THAT(lines_, ElementsAre("audio: decode bfo: not a clip",
                                  "audio: asset two: open sounds/two.mp3: file does not exist"));
  EXPECT_EQ(opened_.rate, 48000);
  EXPECT_EQ(opened_.bufferFrames, 4800);
  EXPECT_EQ((*p)->OutputRate(), 48000);
  EXPECT_FALSE((*p)->Has("bfo"));
  EXPECT_FALSE((*p)->Has("two"));
  ASSERT_TRUE((*p)->Has("viv"));
  auto viv = (*p)->Clip("viv");
  EXPECT_EQ(viv->sampleRate, 48000);
  // 441 frames at 44100 Hz resample to round(441 × 48000 / 44100) = 480 frames.
  EXPECT_EQ(viv->Frames(), 480u);  // 10 ms at either rate
  // In mid-clip all eight interpolation nodes lie inside the clip, and Lagrange weights sum to
  // one, so a constant 0.1 stays 0.1.
  EXPECT_NEAR(viv->samples[240], 0.1f, 1e-4);
  EXPECT_EQ((*p)->Clip("three")->Frames(), 48u);
}

TEST_F(AudioPlayerTest, NoClipIsNotAnErrorAndNeverOpensTheOutput) {
  MemoryFiles fs;
  const std::string_view keys[] = {"one", "two"};
  // Neither file exists, which gives two log lines and no call to the opener.
  auto p = NewPlayer(fs, "sounds", keys, opts());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(opened_.count, 0);
  EXPECT_EQ((*p)->OutputRate(), 0);
  EXPECT_EQ(lines_.size(), 2u);
  (*p)->PlaySeqDedupe("one", 5s, keys);  // harmless
}

TEST_F(AudioPlayerTest, OutputFailureWrapsTheCause) {
  MemoryFiles fs;
  fs.Put("a.mp3", fakeClip(44100, 10, 10));
  const auto cause = base::Error::New("no device");
  auto o = opts();
  // A fixed cause lets the test check both the "speaker init: " prefix and that Is still finds the
  // wrapped error.
  o.openOutput = [&](int, int, Source&) -> base::Result<std::unique_ptr<Output>> { return base::Fail(cause); };
  const std::string_view keys[] = {"a"};
  auto p = NewPlayer(fs, "", keys, o);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "speaker init: no device");
  EXPECT_TRUE(p.error().Is(cause));
}

TEST_F(AudioPlayerTest, TwoSequencesMixWithinRange) {
  MemoryFiles fs;
  fs.Put("a.mp3", fakeClip(44100, 100, 70));
  fs.Put("b.mp3", fakeClip(44100, 100, 60));
  // The capture has two channels and the clips are mono, so frame f sits at index 2f, or 2f + 1
  // for the second channel.
  auto cap = WavCapture::Make(2);
  const std::string_view keys[] = {"a", "b"};
  auto p = NewPlayer(fs, "", keys, opts(cap));
  ASSERT_TRUE(p.has_value());
  const std::string_view a[] = {"a"};
  const std::string_view b[] = {"b"};
  (*p)->PlaySeqDedupe("a", 5s, a);
  // Clip a covers output frames 0–99 and b starts at frame 50, so frames 50–99 hold both clips,
  // 100–149 hold b alone, and 150–249 are silent.
  ASSERT_TRUE(cap->Pull(50));
  (*p)->PlaySeqDedupe("b", 5s, b);
  ASSERT_TRUE(cap->Pull(200));
  auto s = cap->Samples();
  ASSERT_EQ(s.size(), 500u);
  for (float v : s) ASSERT_LE(std::abs(v), 1.0f);
  EXPECT_NEAR(s[2 * 10], 0.7f, 1e-6);    // a alone
  EXPECT_EQ(s[2 * 60], 1.0f);            // both: 1.3 clamped
  EXPECT_NEAR(s[2 * 120 + 1], 0.6f, 1e-6);  // b alone, on both channels
  EXPECT_EQ(s[2 * 200], 0.0f);
}

TEST(AudioHeldLog, HoldsLinesUntilReleased) {
  test::ScopedLogCapture sink;
  // Held lines stay out of the process log until Release. The second Release must not send them
  // again, and lines after Release go straight through.
  HeldLog h;
  h.Line("audio: decode bfo: bad");
  EXPECT_TRUE(sink->Lines().empty());
  EXPECT_THAT(h.Held(), ElementsAre("audio: decode bfo: bad"));
  h.Release();
  h.Release();
  h.Line("buffmon: audio unavailable: x");
  sink.Restore();
  EXPECT_THAT(sink->Lines(),
              ElementsAre("audio: decode bfo: bad", "buffmon: audio unavailable: x"));
  EXPECT_TRUE(h.Held().empty());
}

TEST(AudioWavCapture, EncodesPcmHeaderAndSamples) {
  // Two stereo frames make a 44-byte header plus 4 × 2 data bytes = 52. Offset 22 holds the
  // channel count, 24 the rate and 40 the data size. 2.0 clamps to 32767 like 1.0, and −1.0 maps
  // to −32767.
  auto b = WavCapture::EncodeWav({0.0f, 1.0f, -1.0f, 2.0f}, 2, 44100);
  ASSERT_EQ(b.size(), 52u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(base::LoadLE32(&b[24]), 44100u);
  EXPECT_EQ(base::LoadLE16(&b[22]), 2u);
  EXPECT_EQ(base::LoadLE32(&b[40]), 8u);
  EXPECT_EQ(static_cast<std::int16_t>(base::LoadLE16(&b[46])), 32767);
  EXPECT_EQ(static_cast<std::int16_t>(base::LoadLE16(&b[48])), -32767);
  EXPECT_EQ(static_cast<std::int16_t>(base::LoadLE16(&b[50])), 32767);  // clamped
}

TEST(AudioDecodeMp3, RejectsBytesThatAreNotMpegAudio) {
  // Both 2000 repeats of one byte and an empty span must fail.
  std::vector<std::uint8_t> junk(2000, 0x5a);
  EXPECT_FALSE(DecodeMp3(junk).has_value());
  EXPECT_FALSE(DecodeMp3({}).has_value());
}

}  // namespace
}  // namespace tarvosel::audio

namespace tarvosel::audio {
namespace {

// The capture paces itself for the demo: one 100 ms buffer per 100 ms of the
// clock, so clips end on time as on a device.
TEST(AudioWavCapture, PacedCapturePullsOneBufferPerPeriod) {
  base::FakeClock clock;
  // The capture paces its pulls on the fake clock, at one buffer per 100 ms period.
  auto cap = WavCapture::Make(1, &clock);
  Mixer mixer;
  auto out = cap->Opener()(44100, 4410, mixer);
  ASSERT_TRUE(out.has_value());
  // A second opener call while the first output is open fails.
  EXPECT_FALSE(cap->Opener()(44100, 4410, mixer).has_value());  // one output at a time
  for (int i = 0; i < 3; ++i) {
    // Waiting for the pacer to sleep before each advance makes sure each period is taken.
    clock.WaitForSleepers(1);
    clock.Advance(kOutputBuffer);
  }
  // The first buffer is taken at once, then one per period: four in all,
  // once the pacer has caught up with the clock (it may wake only once for
  // several periods, and then pulls each of them).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The pacer runs on its own thread, so this polls real time; the 10 s deadline keeps a stuck
  // pacer from hanging the test.
  while (cap->Samples().size() < 4 * 4410u && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  clock.WaitForSleepers(1);
  (*out)->Close();
  EXPECT_EQ(cap->Samples().size(), 4 * 4410u);
  // After Close, Pull returns false and nothing sleeps on the clock any more.
  EXPECT_FALSE(cap->Pull(10));  // closed
  EXPECT_EQ(clock.Sleepers(), 0);
}

}  // namespace
}  // namespace tarvosel::audio
