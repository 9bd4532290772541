#include <portaudio.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "sndcard/pa_backend.h"

namespace qm::sndcard {
namespace {

// PortAudio's set-up calls are not safe to run from two threads at once.
std::mutex pa_mu;

constexpr unsigned long kFramesPerBuffer = kBufferBytes / 2;  // 100 ms

Error PaFailure(std::string_view what, PaError err) {
  return Errorf("sndcard: {}: {}", what, Pa_GetErrorText(err));
}

void* UserData(CardId id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
CardId FromUserData(void* user) { return static_cast<CardId>(reinterpret_cast<uintptr_t>(user)); }

int CaptureCallback(const void* input, void* /*output*/, unsigned long frames,
                    const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags /*flags*/,
                    void* user) {
  if (input == nullptr) return paContinue;
  std::span<const int16_t> samples(static_cast<const int16_t*>(input), frames);
  return DeliverCapture(FromUserData(user), samples) ? paContinue : paComplete;
}

int RenderCallback(const void* /*input*/, void* output, unsigned long frames,
                   const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags /*flags*/,
                   void* user) {
  std::span<uint8_t> buffer(static_cast<uint8_t*>(output), frames * 2);
  if (FillRender(FromUserData(user), buffer)) return paContinue;
  std::memset(buffer.data(), 0, buffer.size());
  return paComplete;
}

class PortAudioBackend final : public Backend {
 public:
  ~PortAudioBackend() override { Stop(); }

  Status Start(CardId id, bool with_output) override {
    std::lock_guard lock(pa_mu);
    auto st = StartLocked(id, with_output);
    if (!st) StopLocked();
    return st;
  }

  void Stop() override {
    std::lock_guard lock(pa_mu);
    StopLocked();
  }

 private:
  Status StartLocked(CardId id, bool with_output) {
    if (PaError err = Pa_Initialize(); err != paNoError) {
      return Fail(PaFailure("initialise audio system", err));
    }
    initialised_ = true;
    QM_RETURN_IF_ERROR(OpenOne(id, /*input=*/true, &in_));
    if (PaError err = Pa_StartStream(in_); err != paNoError) {
      return Fail(PaFailure("start capture", err));
    }
    if (with_output) {
      QM_RETURN_IF_ERROR(OpenOne(id, /*input=*/false, &out_));
      if (PaError err = Pa_StartStream(out_); err != paNoError) {
        return Fail(PaFailure("start render", err));
      }
    }
    return Ok();
  }

  Status OpenOne(CardId id, bool input, PaStream** stream) {
    PaDeviceIndex dev = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    if (dev == paNoDevice) {
      return Fail(
          Error(input ? "sndcard: no default input device" : "sndcard: no default output device"));
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(dev);
    PaStreamParameters params{};
    params.device = dev;
    params.channelCount = 1;
    params.sampleFormat = paInt16;
    params.suggestedLatency =
        info ? (input ? info->defaultLowInputLatency : info->defaultLowOutputLatency) : 0.1;
    PaError err = Pa_OpenStream(stream, input ? &params : nullptr, input ? nullptr : &params,
                                kCardRate, kFramesPerBuffer, paNoFlag,
                                input ? CaptureCallback : RenderCallback, UserData(id));
    if (err != paNoError) {
      *stream = nullptr;
      return Fail(PaFailure(input ? "open capture" : "open render", err));
    }
    return Ok();
  }

  // Pa_CloseStream returns only after the stream's callback has finished for good.
  void StopLocked() {
    for (PaStream** s : {&in_, &out_}) {
      if (*s == nullptr) continue;
      Pa_AbortStream(*s);
      Pa_CloseStream(*s);
      *s = nullptr;
    }
    if (initialised_) {
      Pa_Terminate();
      initialised_ = false;
    }
  }

  PaStream* in_ = nullptr;   // guarded by pa_mu
  PaStream* out_ = nullptr;  // guarded by pa_mu
  bool initialised_ = false;
};

}  // namespace

Status PortAudioAvailable() {
  static std::once_flag once;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    std::lock_guard lock(pa_mu);
    if (PaError err = Pa_Initialize(); err != paNoError) {
      failure = PaFailure("initialise audio system", err);
      return;
    }
    Pa_Terminate();
  });
  if (failure) return Fail(*failure);
  return Ok();
}

std::shared_ptr<Backend> NewPortAudioBackend() { return std::make_shared<PortAudioBackend>(); }

}  // namespace qm::sndcard
