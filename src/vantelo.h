#ifndef VANTELO_VANTELO_H_
#define VANTELO_VANTELO_H_

#include <napi.h>
#include <portaudio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// One captured buffer, copied off the audio thread: interleaved samples in the
// stream's format, exactly as PortAudio handed them to the callback.
using AudioChunk = std::vector<uint8_t>;

class Vantelo : public Napi::ObjectWrap<Vantelo> {
 public:
  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit Vantelo(const Napi::CallbackInfo& info);
  ~Vantelo() override;

  Vantelo(const Vantelo&) = delete;
  Vantelo& operator=(const Vantelo&) = delete;
  Vantelo(Vantelo&&) = delete;
  Vantelo& operator=(Vantelo&&) = delete;

 private:
  static void DeliverChunk(Napi::Env env, Napi::Function callback,
                           std::nullptr_t* context, AudioChunk* chunk);
  // Typed so that chunks still queued when the environment goes away reach
  // DeliverChunk (with a null env) and are freed instead of leaked.
  using ChunkQueue =
      Napi::TypedThreadSafeFunction<std::nullptr_t, AudioChunk,
                                    &Vantelo::DeliverChunk>;

  Napi::Value Start(const Napi::CallbackInfo& info);
  Napi::Value Stop(const Napi::CallbackInfo& info);
  Napi::Value IsOpen(const Napi::CallbackInfo& info);
  static Napi::Value GetDevices(const Napi::CallbackInfo& info);
  static Napi::Value GetVersion(const Napi::CallbackInfo& info);

  static int AudioCallback(const void* input, void* output,
                           unsigned long frameCount,  // NOLINT(google-runtime-int)
                           const PaStreamCallbackTimeInfo* timeInfo,
                           PaStreamCallbackFlags statusFlags, void* userData);
  static void OnEnvironmentTeardown(void* self);

  bool ReadOptions(const Napi::Object& options);
  bool OpenAndStartStream(PaDeviceIndex device, PaTime suggestedLatency);
  void EndCapture();
  void CloseStream();
  void ReleaseChunkQueue();

  PaStream* stream_ = nullptr;
  ChunkQueue tsfn_;
  std::atomic<bool> running_{false};
  int32_t sampleRate_ = 16000;
  int32_t channels_ = 1;
  int32_t framesPerBuffer_ = 1600;
  int32_t deviceIndex_ = -1;
  PaSampleFormat sampleFormat_ = paInt16;
  int32_t bytesPerSample_ = 2;

  // Whether this object's own Pa_Initialize succeeded, so that the destructor
  // gives back exactly the count it took.
  bool holdsPortAudio_ = false;
};

#endif  // VANTELO_VANTELO_H_
