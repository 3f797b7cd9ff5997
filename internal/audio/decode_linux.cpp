// MP3 decoding with libmpg123, fed from memory.
#include <mpg123.h>

#include <memory>
#include <mutex>

#include "internal/audio/pcm.h"
#include "internal/base/format.h"

namespace tarvosel::audio {
namespace {

struct HandleDeleter {
  void operator()(mpg123_handle* h) const {
    mpg123_close(h);
    mpg123_delete(h);
  }
};

base::Error mpgError(const char* step, mpg123_handle* h, int err) {
  const char* text = (err == MPG123_ERR && h) ? mpg123_strerror(h) : mpg123_plain_strerror(err);
  return base::Errorf("mpg123 %s: %s", step, text ? text : "unknown error");
}

}  // namespace

base::Result<Pcm> DecodeMp3(std::span<const std::uint8_t> data) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { mpg123_init(); });

  int err = MPG123_OK;
  std::unique_ptr<mpg123_handle, HandleDeleter> h(mpg123_new(nullptr, &err));
  if (!h) return base::Fail(mpgError("new", nullptr, err));
  // Float output at the stream's own rate and channel count: the player
  // resamples itself, and floats go straight to the mixer.
  mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  mpg123_format_none(h.get());
  for (long rate : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L}) {
    mpg123_format(h.get(), rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  }
  if ((err = mpg123_open_feed(h.get())) != MPG123_OK) return base::Fail(mpgError("open", h.get(), err));

  Pcm pcm;
  std::vector<unsigned char> buf(16384);
  const unsigned char* in = data.data();
  std::size_t inLen = data.size();
  bool gotFormat = false;
  for (;;) {
    std::size_t done = 0;
    err = mpg123_decode(h.get(), in, inLen, buf.data(), buf.size(), &done);
    in = nullptr;  // everything was fed on the first call
    inLen = 0;
    if (err == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(h.get(), &rate, &channels, &encoding);
      if (gotFormat && (rate != pcm.sampleRate || channels != pcm.channels)) {
        return base::Fail(base::Errorf("mpg123: format changes inside the stream"));
      }
      pcm.sampleRate = static_cast<int>(rate);
      pcm.channels = channels;
      pcm.bitsPerSample = 32;
      gotFormat = true;
    }
    if (done > 0) {
      const auto* f = reinterpret_cast<const float*>(buf.data());
      pcm.samples.insert(pcm.samples.end(), f, f + done / sizeof(float));
    }
    if (err == MPG123_NEED_MORE || err == MPG123_DONE) break;
    if (err == MPG123_OK && done == 0) break;  // no progress: nothing more will come
    if (err != MPG123_OK && err != MPG123_NEW_FORMAT) return base::Fail(mpgError("decode", h.get(), err));
  }
  if (!gotFormat || pcm.samples.empty()) return base::Fail(base::Errorf("mpg123: no audio frames"));
  // A partial frame at the end would leave a stray sample of one channel.
  pcm.samples.resize(pcm.Frames() * static_cast<std::size_t>(pcm.channels));
  return pcm;
}

}  // namespace tarvosel::audio
