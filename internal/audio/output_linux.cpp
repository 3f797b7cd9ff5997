// Linux has no device for the tray program's sound: frames are pulled in
// real time and dropped, so everything above behaves as it would on Windows.
#include "internal/audio/output.h"

namespace tarvosel::audio {

base::Result<std::unique_ptr<Output>> OpenDefaultOutput(int sampleRate, int bufferFrames, Source& source) {
  return OpenNullOutput(sampleRate, bufferFrames, source, base::SystemClock());
}

}  // namespace tarvosel::audio
