#include "vantelo.h"

#include <memory>
#include <string>

#include "portaudio_lock.h"
#include "quiet_libraries.h"

namespace {

constexpr const char* kVersion = "0.4.0";

// Every error leaves the module the same way: a JavaScript error object with a
// message and no code, thrown as the pending exception of the current call.
template <typename ErrorKind>
void Raise(Napi::Env env, const std::string& message) {
  ErrorKind::New(env, message).ThrowAsJavaScriptException();
}

std::string WithPortAudioText(const char* prefix, PaError code) {
  return std::string(prefix) + Pa_GetErrorText(code);
}

// Every PortAudio call from a JavaScript thread runs inside one of these.
struct PortAudioSection {
  PortAudioLock lock;
  QuietLibraries quiet;
};

struct IntegerOption {
  const char* name;
  int32_t Vantelo::*field;
  int32_t min;
  int32_t max;
  const char* rangeMessage;  // null: stored without a range test
};

// What Vantelo.devices() reports for one device, read while PortAudio is locked
// and turned into JavaScript afterwards, so that no script (a setter on a
// prototype, say) can run while the lock is held.
struct DeviceRecord {
  PaDeviceIndex index;
  std::string name;
  int maxInputChannels;
  double defaultSampleRate;
  bool isDefault;
};

}  // namespace

Napi::Object Vantelo::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor =
      DefineClass(env, "Vantelo",
                  {
                      InstanceMethod<&Vantelo::Start>("start"),
                      InstanceMethod<&Vantelo::Stop>("stop"),
                      InstanceMethod<&Vantelo::IsOpen>("isOpen"),
                      StaticMethod<&Vantelo::GetDevices>("devices"),
                      StaticMethod<&Vantelo::GetVersion>("version"),
                  });
  if (env.IsExceptionPending()) {
    return exports;
  }
  env.SetInstanceData<Napi::FunctionReference>(
      new Napi::FunctionReference(Napi::Persistent(constructor)));
  if (env.IsExceptionPending()) {
    return exports;
  }
  (void)exports.Set("Vantelo", constructor);
  return exports;
}

// ---------------------------------------------------------------------------
// Construction and teardown

Vantelo::Vantelo(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<Vantelo>(info) {
  if (info.Env().IsExceptionPending()) {
    return;
  }
  if (info.Length() > 0 && info[0].IsObject() &&
      !ReadOptions(info[0].As<Napi::Object>())) {
    return;
  }
  PaError result = paNoError;
  {
    PortAudioSection section;
    result = Pa_Initialize();
  }
  if (result != paNoError) {
    Raise<Napi::Error>(Env(),
                       WithPortAudioText("PortAudio init failed: ", result));
    return;
  }
  holdsPortAudio_ = true;
}

bool Vantelo::ReadOptions(const Napi::Object& options) {
  static constexpr IntegerOption kIntegerOptions[] = {
      {"sampleRate", &Vantelo::sampleRate_, 1000, 384000,
       "sampleRate must be between 1000 and 384000"},
      {"channels", &Vantelo::channels_, 1, 32,
       "channels must be between 1 and 32"},
      {"framesPerBuffer", &Vantelo::framesPerBuffer_, 64, 65536,
       "framesPerBuffer must be between 64 and 65536"},
      // Checked against the device list when a capture starts.
      {"device", &Vantelo::deviceIndex_, 0, 0, nullptr},
  };
  Napi::Env env = Env();

  // An option counts when `name in options` holds and its value has the right
  // type; a getter or proxy trap that throws ends construction with its own
  // exception, which stays pending.
  auto read = [&options](const char* name, Napi::Value* value) {
    bool present = false;
    if (!options.Has(name).UnwrapTo(&present)) {
      return false;
    }
    if (!present) {
      *value = Napi::Value();
      return true;
    }
    return options.Get(name).UnwrapTo(value);
  };

  for (const IntegerOption& option : kIntegerOptions) {
    Napi::Value value;
    if (!read(option.name, &value)) {
      return false;
    }
    if (value.IsEmpty() || !value.IsNumber()) {
      continue;
    }
    const int32_t converted = value.As<Napi::Number>().Int32Value();
    this->*option.field = converted;
    if (option.rangeMessage != nullptr &&
        (converted < option.min || converted > option.max)) {
      Raise<Napi::RangeError>(env, option.rangeMessage);
      return false;
    }
  }

  Napi::Value format;
  if (!read("format", &format)) {
    return false;
  }
  if (!format.IsEmpty() && format.IsString()) {
    const std::string text = format.As<Napi::String>().Utf8Value();
    if (text == "float32") {
      sampleFormat_ = paFloat32;
      bytesPerSample_ = 4;
    } else if (text != "int16") {
      Raise<Napi::TypeError>(env, "format must be 'int16' or 'float32'");
      return false;
    }
  }
  return true;
}

Vantelo::~Vantelo() {
  // Normally a capture has already ended here: the object is held while it
  // captures, and the environment cleanup hook ends it before teardown.
  if (running_.exchange(false)) {
    if (stream_ != nullptr) {
      CloseStream();
    }
    napi_remove_env_cleanup_hook(Env(), OnEnvironmentTeardown, this);
  }
  ReleaseChunkQueue();
  if (holdsPortAudio_) {
    PortAudioSection section;
    Pa_Terminate();
    holdsPortAudio_ = false;
  }
}

// ---------------------------------------------------------------------------
// Capture control

Napi::Value Vantelo::Start(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (running_.load()) {
    Raise<Napi::Error>(env, "Vantelo is already running. Call stop() first.");
    return env.Undefined();
  }
  if (info.Length() < 1 || !info[0].IsFunction()) {
    Raise<Napi::TypeError>(env, "start(callback): callback function required");
    return env.Undefined();
  }

  tsfn_ = ChunkQueue::New(env, info[0].As<Napi::Function>(), "VanteloCallback",
                          0, 1);
  if (env.IsExceptionPending() ||
      static_cast<napi_threadsafe_function>(tsfn_) == nullptr) {
    tsfn_ = ChunkQueue();
    return env.Undefined();
  }

  {
    PortAudioSection section;
    PaDeviceIndex device = deviceIndex_;
    if (device < 0) {
      device = Pa_GetDefaultInputDevice();
      if (device == paNoDevice) {
        ReleaseChunkQueue();
        Raise<Napi::Error>(
            env, "No microphone found. Check system audio input settings.");
        return env.Undefined();
      }
    } else if (device >= Pa_GetDeviceCount()) {
      ReleaseChunkQueue();
      Raise<Napi::RangeError>(env,
                              "device index out of range \u2014 call "
                              "Vantelo.devices() to list available devices");
      return env.Undefined();
    }

    const PaDeviceInfo* deviceInfo = Pa_GetDeviceInfo(device);
    if (deviceInfo == nullptr || deviceInfo->maxInputChannels <= 0) {
      ReleaseChunkQueue();
      Raise<Napi::Error>(env, "Selected device is not a valid input device.");
      return env.Undefined();
    }

    if (!OpenAndStartStream(device, deviceInfo->defaultLowInputLatency)) {
      return env.Undefined();
    }
  }

  running_.store(true);
  (void)Ref();
  napi_add_env_cleanup_hook(env, OnEnvironmentTeardown, this);
  return env.Undefined();
}

// Called with PortAudio locked. On failure, everything start() took is given
// back and the error is pending.
bool Vantelo::OpenAndStartStream(PaDeviceIndex device,
                                 PaTime suggestedLatency) {
  PaStreamParameters input{};
  input.device = device;
  input.channelCount = channels_;
  input.sampleFormat = sampleFormat_;
  input.suggestedLatency = suggestedLatency;
  input.hostApiSpecificStreamInfo = nullptr;

  PaError result = Pa_OpenStream(
      &stream_, &input, nullptr, static_cast<double>(sampleRate_),
      static_cast<unsigned long>(framesPerBuffer_),  // NOLINT(google-runtime-int)
      paClipOff, &Vantelo::AudioCallback, this);
  if (result != paNoError) {
    stream_ = nullptr;
    ReleaseChunkQueue();
    Raise<Napi::Error>(
        Env(), WithPortAudioText("Failed to open audio stream: ", result));
    return false;
  }

  result = Pa_StartStream(stream_);
  if (result != paNoError) {
    Pa_CloseStream(stream_);
    stream_ = nullptr;
    ReleaseChunkQueue();
    Raise<Napi::Error>(
        Env(), WithPortAudioText("Failed to start audio stream: ", result));
    return false;
  }
  return true;
}

Napi::Value Vantelo::Stop(const Napi::CallbackInfo& info) {
  EndCapture();
  return info.Env().Undefined();
}

Napi::Value Vantelo::IsOpen(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), running_.load());
}

// The order matters: clear the flag, stop the stream (which waits for the
// audio thread's last callback), close it, and only then release the queue the
// callback enqueues on.
void Vantelo::EndCapture() {
  if (!running_.exchange(false)) {
    return;
  }
  if (stream_ != nullptr) {
    CloseStream();
  }
  ReleaseChunkQueue();
  napi_remove_env_cleanup_hook(Env(), OnEnvironmentTeardown, this);
  (void)Unref();
}

void Vantelo::CloseStream() {
  PortAudioSection section;
  Pa_StopStream(stream_);
  Pa_CloseStream(stream_);
  stream_ = nullptr;
}

void Vantelo::ReleaseChunkQueue() {
  if (static_cast<napi_threadsafe_function>(tsfn_) == nullptr) {
    return;
  }
  tsfn_.Release();
  tsfn_ = ChunkQueue();
}

// Registered after the thread-safe function was created, so Node runs it
// before its own cleanup of that function: the stream stops while the queue
// still exists, whether a worker is terminated or the process shuts down.
void Vantelo::OnEnvironmentTeardown(void* self) {
  static_cast<Vantelo*>(self)->EndCapture();
}

// ---------------------------------------------------------------------------
// Delivery

// Runs on PortAudio's audio thread: no lock, no JavaScript, no waiting.
int Vantelo::AudioCallback(const void* input, void* /*output*/,
                           unsigned long frameCount,  // NOLINT(google-runtime-int)
                           const PaStreamCallbackTimeInfo* /*timeInfo*/,
                           PaStreamCallbackFlags /*statusFlags*/,
                           void* userData) {
  auto* self = static_cast<Vantelo*>(userData);
  if (!self->running_.load() || input == nullptr) {
    return paContinue;
  }
  const uint64_t byteCount = static_cast<uint64_t>(frameCount) *
                             static_cast<uint64_t>(self->channels_) *
                             static_cast<uint64_t>(self->bytesPerSample_);
  const auto* bytes = static_cast<const uint8_t*>(input);
  auto* chunk = new AudioChunk(bytes, bytes + byteCount);
  if (self->tsfn_.NonBlockingCall(chunk) != napi_ok) {
    delete chunk;
  }
  return paContinue;
}

void Vantelo::DeliverChunk(Napi::Env env, Napi::Function callback,
                           std::nullptr_t* /*context*/, AudioChunk* chunk) {
  std::unique_ptr<AudioChunk> owned(chunk);
  if (static_cast<napi_env>(env) == nullptr || callback.IsEmpty()) {
    return;  // the environment is going away: nothing to deliver to
  }
  Napi::Buffer<uint8_t> buffer =
      Napi::Buffer<uint8_t>::Copy(env, owned->data(), owned->size());
  owned.reset();
  if (buffer.IsEmpty()) {
    return;
  }
  (void)callback.Call({env.Null(), buffer});
}

// ---------------------------------------------------------------------------
// Static queries

Napi::Value Vantelo::GetDevices(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<DeviceRecord> records;
  {
    PortAudioSection section;
    const PaError result = Pa_Initialize();
    if (result != paNoError) {
      Raise<Napi::Error>(env,
                         WithPortAudioText("PortAudio init failed: ", result));
      return env.Null();
    }
    const PaDeviceIndex count = Pa_GetDeviceCount();
    const PaDeviceIndex defaultInput = Pa_GetDefaultInputDevice();
    for (PaDeviceIndex index = 0; index < count; ++index) {
      const PaDeviceInfo* device = Pa_GetDeviceInfo(index);
      if (device == nullptr || device->maxInputChannels <= 0) {
        continue;
      }
      records.push_back({index, device->name != nullptr ? device->name : "",
                         device->maxInputChannels, device->defaultSampleRate,
                         index == defaultInput});
    }
    Pa_Terminate();
  }

  Napi::Array list = Napi::Array::New(env);
  uint32_t position = 0;
  for (const DeviceRecord& record : records) {
    Napi::Object device = Napi::Object::New(env);
    if (device.Set("index", Napi::Number::New(env, record.index)).IsNothing() ||
        device.Set("name", Napi::String::New(env, record.name)).IsNothing() ||
        device
            .Set("maxInputChannels",
                 Napi::Number::New(env, record.maxInputChannels))
            .IsNothing() ||
        device
            .Set("defaultSampleRate",
                 Napi::Number::New(env, record.defaultSampleRate))
            .IsNothing() ||
        device.Set("isDefault", Napi::Boolean::New(env, record.isDefault))
            .IsNothing() ||
        list.Set(position++, device).IsNothing()) {
      return env.Null();
    }
  }
  return list;
}

Napi::Value Vantelo::GetVersion(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const PaVersionInfo* portaudio = Pa_GetVersionInfo();
  const char* portaudioText = portaudio != nullptr && portaudio->versionText != nullptr
                                  ? portaudio->versionText
                                  : Pa_GetVersionText();
  Napi::Object version = Napi::Object::New(env);
  if (version.Set("portaudio", Napi::String::New(env, portaudioText))
          .IsNothing() ||
      version.Set("vantelo", Napi::String::New(env, kVersion)).IsNothing()) {
    return env.Undefined();
  }
  return version;
}
