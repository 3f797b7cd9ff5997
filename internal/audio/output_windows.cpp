// The default audio device through WASAPI in shared mode, event driven: the
// render thread owns every COM object it makes and hands the mixer's frames
// to the device whenever the device asks for more.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <wrl/client.h>

#include <future>
#include <thread>

#include "internal/audio/output.h"
#include "internal/base/format.h"
#include "internal/base/log.h"

namespace tarvosel::audio {
namespace {

using Microsoft::WRL::ComPtr;

constexpr int kChannels = 2;  // stereo float, the usual shared-mode mix format

// Prints the HRESULT as unsigned hex, so failure codes, which are negative, show in their usual
// hex form.
base::Error hrError(const char* call, HRESULT hr) {
  return base::Errorf("%s failed (0x%x)", call, static_cast<std::uint32_t>(hr));
}

// Deleter for the Win32 event handles; a null handle, from a failed CreateEventW, is skipped.
struct EventCloser {
  void operator()(HANDLE h) const {
    if (h) CloseHandle(h);
  }
};
using EventHandle = std::unique_ptr<void, EventCloser>;

class WasapiOutput final : public Output {
 public:
  // stop_ is manual-reset: once Close sets it, it stays set, so the render loop sees it on every
  // wait that follows.
  WasapiOutput(int rate, int bufferFrames, Source& source)
      : rate_(rate), bufferFrames_(bufferFrames), source_(source),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~WasapiOutput() override { Close(); }

  // Blocks until the render thread reports whether set-up worked. On failure the thread has
  // already returned, so it is joined here, and Close later finds nothing to join.
  base::Status Start() {
    if (!stop_) return base::Fail(hrError("CreateEvent", HRESULT_FROM_WIN32(GetLastError())));
    std::promise<base::Status> ready;
    auto started = ready.get_future();
    // ready is captured by reference; run only touches it before Start's get returns, so the
    // promise is still alive when it is used.
    thread_ = std::thread([this, &ready] { run(ready); });
    auto st = started.get();
    if (!st) thread_.join();
    return st;
  }

  int SampleRate() const override { return rate_; }
  int Channels() const override { return kChannels; }
  void Close() override {
    if (stop_) SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Sets ready exactly once: with the set-up's error, or with success once the
  // device runs. After that the thread only renders until stopped.
  void run(std::promise<base::Status>& ready) {
    // COM is initialized on the render thread itself, because every COM object here is made and
    // released on that thread.
    const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(co)) {
      ready.set_value(base::Fail(hrError("CoInitializeEx", co)));
      return;
    }
    {
      ComPtr<IAudioClient> client;
      ComPtr<IAudioRenderClient> render;
      EventHandle wake(CreateEventW(nullptr, FALSE, FALSE, nullptr));
      UINT32 size = 0;
      auto st = setUp(client, render, wake.get(), size);
      if (!st) {
        ready.set_value(st);
      } else {
        ready.set_value({});
        renderLoop(client.Get(), render.Get(), wake.get(), size);
        // Reached when the render loop returns, whether because Close set stop_ or because the
        // device failed.
        client->Stop();
      }
    }
    CoUninitialize();
  }

  base::Status setUp(ComPtr<IAudioClient>& client, ComPtr<IAudioRenderClient>& render, HANDLE wake,
                     UINT32& size) {
    if (!wake) return base::Fail(hrError("CreateEvent", HRESULT_FROM_WIN32(GetLastError())));
    ComPtr<IMMDeviceEnumerator> devices;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                  IID_PPV_ARGS(&devices));
    if (FAILED(hr)) return base::Fail(hrError("CoCreateInstance(MMDeviceEnumerator)", hr));
    ComPtr<IMMDevice> device;
    hr = devices->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    if (FAILED(hr)) return base::Fail(hrError("IMMDeviceEnumerator::GetDefaultAudioEndpoint", hr));
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                          reinterpret_cast<void**>(client.GetAddressOf()));
    if (FAILED(hr)) return base::Fail(hrError("IMMDevice::Activate", hr));

    WAVEFORMATEX fmt{};
    fmt.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    fmt.nChannels = kChannels;
    fmt.nSamplesPerSec = static_cast<DWORD>(rate_);
    fmt.wBitsPerSample = 32;
    fmt.nBlockAlign = static_cast<WORD>(kChannels * 4);
    fmt.nAvgBytesPerSec = fmt.nSamplesPerSec * fmt.nBlockAlign;
    // 100 ns units. The engine converts our rate to the mix format's, so the
    // clips' own rate can open the device whatever the mixer runs at.
    const auto duration =
        static_cast<REFERENCE_TIME>(10'000'000LL * bufferFrames_ / static_cast<long long>(rate_));
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                            AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                            duration, 0, &fmt, nullptr);
    if (FAILED(hr)) return base::Fail(hrError("IAudioClient::Initialize", hr));
    // In event-driven mode the engine signals wake whenever there is room in the buffer.
    hr = client->SetEventHandle(wake);
    if (FAILED(hr)) return base::Fail(hrError("IAudioClient::SetEventHandle", hr));
    // The render loop works from the frame count reported here, not from bufferFrames_.
    hr = client->GetBufferSize(&size);
    if (FAILED(hr)) return base::Fail(hrError("IAudioClient::GetBufferSize", hr));
    hr = client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(render.GetAddressOf()));
    if (FAILED(hr)) return base::Fail(hrError("IAudioClient::GetService", hr));
    // Prime the whole buffer with silence so that the first period does not
    // start with a glitch.
    BYTE* data = nullptr;
    if (SUCCEEDED(render->GetBuffer(size, &data))) render->ReleaseBuffer(size, AUDCLNT_BUFFERFLAGS_SILENT);
    hr = client->Start();
    if (FAILED(hr)) return base::Fail(hrError("IAudioClient::Start", hr));
    return {};
  }

  void renderLoop(IAudioClient* client, IAudioRenderClient* render, HANDLE wake, UINT32 size) {
    HANDLE waits[2] = {stop_.get(), wake};
    for (;;) {
      // The 2 s timeout only loops back to waiting; nothing is done on it.
      const DWORD w = WaitForMultipleObjects(2, waits, FALSE, 2000);
      // stop_ is first in the wait list, so when both events are signalled, stopping wins.
      if (w == WAIT_OBJECT_0) return;
      if (w == WAIT_TIMEOUT) continue;
      if (w != WAIT_OBJECT_0 + 1) {
        base::Logf("audio: output wait failed (%d)", static_cast<int>(GetLastError()));
        return;
      }
      UINT32 padding = 0;
      HRESULT hr = client->GetCurrentPadding(&padding);
      if (FAILED(hr)) {
        base::Logf("audio: output stopped: %v", hrError("IAudioClient::GetCurrentPadding", hr));
        return;
      }
      // Padding counts the frames queued but not yet played; the rest of the buffer is free.
      // Example: size 4800 with padding 3000 leaves 1800 frames to fill.
      const UINT32 avail = size - padding;
      if (avail == 0) continue;
      BYTE* data = nullptr;
      hr = render->GetBuffer(avail, &data);
      if (FAILED(hr)) {
        base::Logf("audio: output stopped: %v", hrError("IAudioRenderClient::GetBuffer", hr));
        return;
      }
      // The buffer has the float stereo format set up above, so its bytes are taken as 2 floats
      // per frame. Fill fills every one of them, with silence where nothing plays.
      source_.Fill(std::span<float>(reinterpret_cast<float*>(data), std::size_t{avail} * kChannels), kChannels);
      // Released with no flags, since Fill has written every frame, silence included.
      render->ReleaseBuffer(avail, 0);
    }
  }

  int rate_;
  int bufferFrames_;
  Source& source_;
  EventHandle stop_;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<Output>> OpenDefaultOutput(int sampleRate, int bufferFrames, Source& source) {
  if (sampleRate <= 0 || bufferFrames <= 0) {
    return base::Fail(base::Errorf("wasapi: invalid format %d Hz, %d frames", sampleRate, bufferFrames));
  }
  auto out = std::make_unique<WasapiOutput>(sampleRate, bufferFrames, source);
  if (auto st = out->Start(); !st) return base::Fail(st.error());
  return std::unique_ptr<Output>(std::move(out));
}

}  // namespace tarvosel::audio
