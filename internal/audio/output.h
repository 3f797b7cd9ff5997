// The audio output seam: a device that pulls frames from a Source on a
// thread of its own. Windows: WASAPI shared mode. Linux: a null sink that
// consumes frames in real time, and a WAV capture for tests and the demo.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/audio/mixer.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarvosel::audio {

class Output {
 public:
  virtual ~Output() = default;
  virtual int SampleRate() const = 0;
  // Channels per frame the device asks the source for.
  virtual int Channels() const = 0;
  // Stops pulling and joins the device's thread; the source is not touched
  // afterwards. Idempotent.
  virtual void Close() = 0;
};

// Opens an output at sampleRate that asks source for bufferFrames frames at a
// time (100 ms of sound for the clip player). source must outlive the output.
using OutputOpener =
    std::function<base::Result<std::unique_ptr<Output>>(int sampleRate, int bufferFrames, Source& source)>;

// The platform's default device: WASAPI on Windows, the null sink on Linux.
base::Result<std::unique_ptr<Output>> OpenDefaultOutput(int sampleRate, int bufferFrames, Source& source);

// Pulls one buffer per buffer period of clock and throws the sound away, so
// that streams end on time as they would on a real device.
base::Result<std::unique_ptr<Output>> OpenNullOutput(int sampleRate, int bufferFrames, Source& source,
                                                     const base::Clock& clock, int channels = 2);

// Keeps everything the source gives. Its Opener makes an output whose frames
// land here; a test pulls them with Pull, or the output paces itself in real
// time when the capture was made with a clock. One output at a time.
class WavCapture : public std::enable_shared_from_this<WavCapture> {
 public:
  static std::shared_ptr<WavCapture> Make(int channels = 1, const base::Clock* pace = nullptr);

  OutputOpener Opener();

  // Pulls frames from the open output's source; false when none is open.
  bool Pull(std::size_t frames);
  std::vector<float> Samples() const;
  int Channels() const { return channels_; }
  int SampleRate() const;
  // 16-bit PCM WAV of everything captured so far.
  base::Status WriteFile(const std::string& path) const;
  static std::vector<std::uint8_t> EncodeWav(const std::vector<float>& samples, int channels, int rate);

 private:
  struct Hidden {};

 public:
  WavCapture(Hidden, int channels, const base::Clock* pace) : channels_(channels), pace_(pace) {}

 private:
  class CaptureOutput;
  friend class CaptureOutput;

  const int channels_;
  const base::Clock* pace_;
  mutable std::mutex mu_;
  Source* source_ = nullptr;
  int rate_ = 0;
  std::vector<float> samples_;
  std::vector<float> buf_;
};

}  // namespace tarvosel::audio
