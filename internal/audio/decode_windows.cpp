// MP3 decoding with the Media Foundation source reader over a memory stream.
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <shlwapi.h>
#include <wrl/client.h>

#include <cstring>
#include <mutex>

#include "internal/audio/pcm.h"
#include "internal/base/format.h"

// Exported by mfplat since Windows 7 but missing from mingw-w64's mfidl.h.
extern "C" HRESULT WINAPI MFCreateMFByteStreamOnStream(IStream* stream, IMFByteStream** out);

namespace tarvosel::audio {
namespace {

using Microsoft::WRL::ComPtr;

// The HRESULT is cast to unsigned so that failure codes, which are negative, print as hex digits
// rather than with a sign.
base::Error hrError(const char* call, HRESULT hr) {
  return base::Errorf("%s failed (0x%x)", call, static_cast<std::uint32_t>(hr));
}

// COM and Media Foundation are started once per thread that decodes; the
// player decodes on one thread at start-up, so this costs one call each.
class MfScope {
 public:
  MfScope() {
    const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    coOk_ = SUCCEEDED(co);  // S_FALSE: already initialised, still balanced by CoUninitialize
    // The lite startup skips the socket and network parts of Media Foundation, since reading comes
    // only from memory.
    hr_ = MFStartup(MF_VERSION, MFSTARTUP_LITE);
  }
  // Only the calls that succeeded are undone, in reverse order: Media Foundation first, then COM.
  ~MfScope() {
    if (SUCCEEDED(hr_)) MFShutdown();
    if (coOk_) CoUninitialize();
  }
  HRESULT hr() const { return hr_; }

 private:
  bool coOk_ = false;
  HRESULT hr_ = E_FAIL;
};

}  // namespace

base::Result<Pcm> DecodeMp3(std::span<const std::uint8_t> data) {
  // mf is declared first, so every ComPtr below is released before its destructor shuts Media
  // Foundation and COM down.
  MfScope mf;
  if (FAILED(mf.hr())) return base::Fail(hrError("MFStartup", mf.hr()));
  // The length is passed to SHCreateMemStream as UINT, so larger clips are refused up front.
  if (data.size() > 0x7fffffff) return base::Fail(base::Errorf("mp3 decode: clip too large"));

  ComPtr<IStream> mem;
  // Attach adopts the returned reference without adding one. A null result means creation failed.
  mem.Attach(SHCreateMemStream(data.data(), static_cast<UINT>(data.size())));
  if (!mem) return base::Fail(base::Errorf("SHCreateMemStream failed"));
  ComPtr<IMFByteStream> bytes;
  HRESULT hr = MFCreateMFByteStreamOnStream(mem.Get(), &bytes);
  if (FAILED(hr)) return base::Fail(hrError("MFCreateMFByteStreamOnStream", hr));
  // The byte stream has no name, so the reader needs the content type to
  // pick the MP3 source.
  ComPtr<IMFAttributes> attrs;
  // If the attribute interface is unavailable, the content type is simply not set and reader
  // creation is still tried.
  if (SUCCEEDED(bytes.As(&attrs))) attrs->SetString(MF_BYTESTREAM_CONTENT_TYPE, L"audio/mpeg");

  ComPtr<IMFSourceReader> reader;
  hr = MFCreateSourceReaderFromByteStream(bytes.Get(), nullptr, &reader);
  if (FAILED(hr)) return base::Fail(hrError("MFCreateSourceReaderFromByteStream", hr));
  const auto stream = static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM);
  // Deselecting every stream and then selecting only the first audio one makes ReadSample deliver
  // audio alone.
  reader->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS), FALSE);
  reader->SetStreamSelection(stream, TRUE);

  ComPtr<IMFMediaType> want;
  hr = MFCreateMediaType(&want);
  if (FAILED(hr)) return base::Fail(hrError("MFCreateMediaType", hr));
  want->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  // Only the major type and the float subtype are set, so the reader keeps the stream's own rate
  // and channel count. The actual values are read back below.
  want->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
  hr = reader->SetCurrentMediaType(stream, nullptr, want.Get());
  if (FAILED(hr)) return base::Fail(hrError("IMFSourceReader::SetCurrentMediaType", hr));

  ComPtr<IMFMediaType> got;
  hr = reader->GetCurrentMediaType(stream, &got);
  if (FAILED(hr)) return base::Fail(hrError("IMFSourceReader::GetCurrentMediaType", hr));
  UINT32 rate = 0, channels = 0, bits = 0;
  got->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
  got->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels);
  got->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits);
  // Samples are copied as 32-bit floats, so any other width would be misread.
  if (rate == 0 || channels == 0 || bits != 32) {
    return base::Fail(base::Errorf("mp3 decode: unexpected format %d Hz, %d channels, %d bits", rate,
                                   channels, bits));
  }

  Pcm pcm;
  pcm.sampleRate = static_cast<int>(rate);
  pcm.channels = static_cast<int>(channels);
  pcm.bitsPerSample = 32;
  for (;;) {
    DWORD flags = 0;
    ComPtr<IMFSample> sample;
    // The read is synchronous. sample can be null, for instance on a call that only reports the
    // end of the stream.
    hr = reader->ReadSample(stream, 0, nullptr, &flags, nullptr, &sample);
    if (FAILED(hr)) return base::Fail(hrError("IMFSourceReader::ReadSample", hr));
    // A type change would mix two formats in one buffer, so the decode fails instead.
    if (flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) {
      return base::Fail(base::Errorf("mp3 decode: format changes inside the stream"));
    }
    if (sample) {
      ComPtr<IMFMediaBuffer> buf;
      hr = sample->ConvertToContiguousBuffer(&buf);
      if (FAILED(hr)) return base::Fail(hrError("IMFSample::ConvertToContiguousBuffer", hr));
      BYTE* p = nullptr;
      DWORD len = 0;
      hr = buf->Lock(&p, nullptr, &len);
      if (FAILED(hr)) return base::Fail(hrError("IMFMediaBuffer::Lock", hr));
      // Integer division drops a trailing partial float: a buffer of 4610 bytes gives 1152
      // samples.
      const std::size_t n = len / sizeof(float);
      const std::size_t at = pcm.samples.size();
      pcm.samples.resize(at + n);
      std::memcpy(pcm.samples.data() + at, p, n * sizeof(float));
      buf->Unlock();
    }
    // The end flag is tested after the copy, because the last call can carry both data and the
    // flag.
    if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
  }
  if (pcm.samples.empty()) return base::Fail(base::Errorf("mp3 decode: no audio frames"));
  // Cuts a trailing partial frame so that every frame holds one sample for each channel.
  pcm.samples.resize(pcm.Frames() * static_cast<std::size_t>(pcm.channels));
  return pcm;
}

}  // namespace tarvosel::audio
