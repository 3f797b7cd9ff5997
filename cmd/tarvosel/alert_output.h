// Where the alert clips sound. Windows: the default audio device. Linux: the
// null sink, or, when TARVOSEL_WAV_CAPTURE names a file, a capture paced in
// real time that is written to that file as a WAV when the program ends
// (so the demo and the tests can hear what would have played).
#pragma once

#include <functional>

#include "internal/audio/output.h"

namespace tarvosel::app {

struct alertOutput {
  audio::OutputOpener open;     // empty: the platform's default device
  std::function<void()> finish;  // called once as the program ends; may be empty
};

alertOutput platformAlertOutput();

}  // namespace tarvosel::app
