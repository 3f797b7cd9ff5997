/*
 * Implements two outputs that need no sound device. A null sink pulls from its source and throws
 * the frames away. A capture keeps the frames for a test, or writes them as a 16-bit WAV file.
 * Both rely on Pacer, a thread that calls a pull callback once per buffer period of a Clock until
 * it is cancelled. A WavCapture hands out an opener. The output the opener makes records its
 * source in the capture under the capture's mutex. Pull fills and appends under that same mutex,
 * and Close clears the source so that later pulls return false.
 */
#include "internal/audio/output.h"

#include <cmath>
#include <cstdio>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/format.h"

namespace tarvosel::audio {
namespace {

// Pulls bufferFrames frames once per buffer period on its own thread until
// stopped. pull is called with the frames to take.
class Pacer {
 public:
  Pacer(const base::Clock& clock, int sampleRate, int bufferFrames, std::function<void()> pull)
      : clock_(clock) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    const auto period = std::chrono::nanoseconds(
        static_cast<std::int64_t>(1e9 * bufferFrames / static_cast<double>(sampleRate)));
    thread_ = std::thread([this, ctx = ctx, period, pull = std::move(pull)] {
      auto next = clock_.Steady();
      while (!ctx.Done()) {
        pull();
        // Deadlines advance from the first clock reading by whole periods, not from each wake-up,
        // so one late wake-up does not push every later pull back.
        next += period;
        if (!clock_.SleepUntil(ctx, next)) break;
      }
    });
  }
  ~Pacer() { Stop(); }
  // Cancels, then joins; a second call finds the thread already joined.
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  const base::Clock& clock_;
  std::function<void()> cancel_;
  std::thread thread_;
};

class NullOutput final : public Output {
 public:
  NullOutput(int rate, int bufferFrames, Source& source, const base::Clock& clock, int channels)
      : rate_(rate), channels_(channels), buf_(static_cast<std::size_t>(bufferFrames * channels)) {
    pacer_ = std::make_unique<Pacer>(clock, rate, bufferFrames, [this, &source] {
      source.Fill(buf_, channels_);
    });
  }
  ~NullOutput() override { Close(); }
  int SampleRate() const override { return rate_; }
  int Channels() const override { return channels_; }
  void Close() override {
    if (pacer_) pacer_->Stop();
  }

 private:
  int rate_;
  int channels_;
  std::vector<float> buf_;
  std::unique_ptr<Pacer> pacer_;
};

}  // namespace

base::Result<std::unique_ptr<Output>> OpenNullOutput(int sampleRate, int bufferFrames, Source& source,
                                                     const base::Clock& clock, int channels) {
  if (sampleRate <= 0 || bufferFrames <= 0 || channels <= 0) {
    return base::Fail(base::Errorf("null output: invalid format %d Hz, %d frames, %d channels",
                                   sampleRate, bufferFrames, channels));
  }
  return std::unique_ptr<Output>(
      std::make_unique<NullOutput>(sampleRate, bufferFrames, source, clock, channels));
}

class WavCapture::CaptureOutput final : public Output {
 public:
  CaptureOutput(std::shared_ptr<WavCapture> cap, int rate, int bufferFrames)
      : cap_(std::move(cap)), rate_(rate) {
    // Without a clock no pacer is made, and frames arrive only when a test calls Pull.
    if (cap_->pace_) {
      pacer_ = std::make_unique<Pacer>(*cap_->pace_, rate, bufferFrames,
                                       [this, bufferFrames] { cap_->Pull(static_cast<std::size_t>(bufferFrames)); });
    }
  }
  ~CaptureOutput() override { Close(); }
  int SampleRate() const override { return rate_; }
  int Channels() const override { return cap_->channels_; }
  void Close() override {
    // Stopping the pacer first ends its pulls. Clearing source_ under mu_ then makes any later
    // Pull return false and lets the opener open a new output.
    if (pacer_) pacer_->Stop();
    std::lock_guard lk(cap_->mu_);
    cap_->source_ = nullptr;
  }

 private:
  std::shared_ptr<WavCapture> cap_;
  int rate_;
  std::unique_ptr<Pacer> pacer_;
};

std::shared_ptr<WavCapture> WavCapture::Make(int channels, const base::Clock* pace) {
  // Hidden can only be named inside the class, so Make is the way to build one, and weak_from_this
  // in Opener always has an owning shared_ptr to refer to.
  return std::make_shared<WavCapture>(Hidden{}, channels, pace);
}

OutputOpener WavCapture::Opener() {
  // The opener holds a weak reference so that it does not keep the capture alive; once the capture
  // is gone, opening fails.
  std::weak_ptr<WavCapture> weak = weak_from_this();
  return [weak](int rate, int bufferFrames, Source& source) -> base::Result<std::unique_ptr<Output>> {
    auto self = weak.lock();
    if (!self) return base::Fail(base::Errorf("wav capture: gone"));
    if (rate <= 0 || bufferFrames <= 0) {
      return base::Fail(base::Errorf("wav capture: invalid format %d Hz, %d frames", rate, bufferFrames));
    }
    {
      std::lock_guard lk(self->mu_);
      // One output at a time: a second open before the first output's Close fails.
      if (self->source_) return base::Fail(base::Errorf("wav capture: already open"));
      self->source_ = &source;
      self->rate_ = rate;
    }
    return std::unique_ptr<Output>(std::make_unique<CaptureOutput>(self, rate, bufferFrames));
  };
}

bool WavCapture::Pull(std::size_t frames) {
  std::lock_guard lk(mu_);
  if (!source_) return false;
  // The buffer is sized in samples, frames times channels, and is grown in place as needed.
  buf_.resize(frames * static_cast<std::size_t>(channels_));
  source_->Fill(buf_, channels_);
  samples_.insert(samples_.end(), buf_.begin(), buf_.end());
  return true;
}

std::vector<float> WavCapture::Samples() const {
  std::lock_guard lk(mu_);
  return samples_;
}

int WavCapture::SampleRate() const {
  std::lock_guard lk(mu_);
  return rate_;
}

std::vector<std::uint8_t> WavCapture::EncodeWav(const std::vector<float>& samples, int channels, int rate) {
  // Two bytes per 16-bit sample; e.g. 1000 stereo frames are 2000 samples, or 4000 bytes.
  const auto dataLen = static_cast<std::uint32_t>(samples.size() * 2);
  // A 44-byte header comes first: the RIFF header, a 16-byte fmt chunk with its own header, and
  // the data chunk header.
  std::vector<std::uint8_t> out(44 + dataLen);
  auto put32 = [&](std::size_t at, std::uint32_t v) { base::StoreLE32(&out[at], v); };
  auto put16 = [&](std::size_t at, std::uint16_t v) { base::StoreLE16(&out[at], v); };
  std::memcpy(&out[0], "RIFF", 4);
  // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data.
  put32(4, 36 + dataLen);
  std::memcpy(&out[8], "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);  // PCM
  put16(22, static_cast<std::uint16_t>(channels));
  put32(24, static_cast<std::uint32_t>(rate));
  // Byte rate and block align at 2 bytes per sample; e.g. 44100 Hz stereo gives 176400 bytes per
  // second and 4 bytes per frame.
  put32(28, static_cast<std::uint32_t>(rate * channels * 2));
  put16(32, static_cast<std::uint16_t>(channels * 2));
  put16(34, 16);
  std::memcpy(&out[36], "data", 4);
  put32(40, dataLen);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float v = std::clamp(samples[i], -1.0f, 1.0f);
    // Scales the clamped value to the 16-bit range and rounds it, so 1.0 becomes 32767 and -1.0
    // becomes -32767.
    const auto s = static_cast<std::int16_t>(std::lrint(v * 32767.0f));
    put16(44 + 2 * i, static_cast<std::uint16_t>(s));
  }
  return out;
}

base::Status WavCapture::WriteFile(const std::string& path) const {
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lk(mu_);
    // Encodes under the lock and writes the file afterwards, so a slow disk does not hold up Pull.
    bytes = EncodeWav(samples_, channels_, rate_);
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return base::Fail(base::Errorf("wav capture: open %s failed", path));
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs even when fwrite fell short, and its failure counts too, since buffered bytes may
  // only fail to reach the file on close.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return base::Fail(base::Errorf("wav capture: write %s failed", path));
  return {};
}

}  // namespace tarvosel::audio
