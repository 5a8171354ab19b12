#include "vantelo.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device_names.h"
#include "portaudio_lock.h"
#include "quiet_libraries.h"

namespace {

// From package.json, through binding.gyp, so that the version has one home.
#ifndef VANTELO_VERSION
#error "VANTELO_VERSION must be defined by the build (binding.gyp)"
#endif
constexpr const char* kVersion = VANTELO_VERSION;

// How long ending a capture waits for its device to be closed before leaving
// that to the closing thread.
constexpr std::chrono::milliseconds kCloseWait{50};

// Every error leaves the module the same way: a JavaScript error object made
// here. The class's own errors carry a message and no code, thrown as the
// pending exception of the current call; the errors this module adds beyond
// them carry a `code` too (WithCode), and the one error a capture reports when
// it ends (below) is handed to its end callback instead of thrown.
template <typename ErrorKind>
ErrorKind MakeError(Napi::Env env, const std::string& message) {
  return ErrorKind::New(env, message);
}

template <typename ErrorKind>
void Raise(Napi::Env env, const std::string& message) {
  MakeError<ErrorKind>(env, message).ThrowAsJavaScriptException();
}

// A property of an error, defined rather than assigned, so that no setter of
// a prototype runs (callers may hold the PortAudio lock); false with the
// exception pending when that fails.
bool DefineOn(Napi::Object error, const char* key, napi_value value) {
  return error
      .DefineProperty(Napi::PropertyDescriptor::Value(
          key, value,
          static_cast<napi_property_attributes>(napi_writable | napi_enumerable |
                                                napi_configurable)))
      .IsJust();
}

void RaiseWithCode(Napi::Env env, const std::string& message,
                   const char* code) {
  Napi::Error error = MakeError<Napi::Error>(env, message);
  if (DefineOn(error.Value(), "code", Napi::String::New(env, code))) {
    error.ThrowAsJavaScriptException();
  }
}

// The end of a capture whose device stopped delivering (unplugged, a failed
// overrun recovery, the sound server gone), with PortAudio's own error where
// its host tells it.
constexpr const char* kDeviceStoppedCode = "ERR_VANTELO_DEVICE_STOPPED";
constexpr const char* kDeviceStoppedMessage = "the device stopped delivering audio";

std::string WithPortAudioText(const char* prefix, PaError code) {
  return std::string(prefix) + Pa_GetErrorText(code);
}

// Every PortAudio call from a JavaScript thread runs inside one of these.
struct PortAudioSection {
  PortAudioLock lock;
  QuietLibraries quiet;
};

// The two formats start() accepts; the size follows from the format alone.
size_t BytesPerSample(PaSampleFormat format) {
  return format == paFloat32 ? sizeof(float) : sizeof(int16_t);
}

// Sets each property in turn; false as soon as one fails (a throwing setter
// on Object.prototype, say), with that exception pending.
bool SetAll(Napi::Object object,
            std::initializer_list<std::pair<const char*, napi_value>> values) {
  for (const auto& [key, value] : values) {
    if (object.Set(key, value).IsNothing()) {
      return false;
    }
  }
  return true;
}

struct IntegerOption {
  const char* name;
  int32_t Vantelo::*field;
  const IntegerLimit* limit;
};

// "sampleRate must be between 1000 and 384000". (snprintf rather than
// std::to_string, whose digit table would be one more exported symbol.)
std::string RangeMessage(const IntegerLimit& limit) {
  std::array<char, 96> text{};
  std::snprintf(text.data(), text.size(), "%s must be between %d and %d", limit.name,
                static_cast<int>(limit.min), static_cast<int>(limit.max));
  return text.data();
}

// The capture time of a buffer's first frame, on the steady clock (the one of
// process.hrtime.bigint()): the moment PortAudio read the device's status,
// less how long before that the frame reached the device. PortAudio cuts one
// host buffer into several callbacks with the same status time, each its own
// first-frame time: the steady moment of that status is taken at the first of
// them, so that the time spent in the earlier ones is not counted again. A
// host that tells no such times gives the callback's own time.
int64_t FirstFrameTimeNs(Capture::Clock* clock, const PaStreamCallbackTimeInfo* timeInfo) {
  const auto steadyNow = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  if (timeInfo == nullptr) {
    return steadyNow();
  }
  const double age = timeInfo->currentTime - timeInfo->inputBufferAdcTime;
  if (!(age > 0.0 && age < 60.0)) {
    return steadyNow();
  }
  if (timeInfo->currentTime != clock->statusTime) {
    clock->statusTime = timeInfo->currentTime;
    clock->statusNs = steadyNow();
  }
  return clock->statusNs - std::llround(age * 1e9);
}

// Plain data properties, as an object literal has them.
constexpr napi_property_attributes kDataProperty = static_cast<napi_property_attributes>(
    napi_writable | napi_enumerable | napi_configurable);

napi_property_descriptor DataProperty(const char* name, napi_value value) {
  return {name, nullptr, nullptr, nullptr, nullptr, value, kDataProperty, nullptr};
}

// A fresh object with `properties`, or an empty value with a JavaScript
// error pending.
template <size_t N>
Napi::Value NewRecord(Napi::Env env, const napi_property_descriptor (&properties)[N]) {
  Napi::Object record = Napi::Object::New(env);
  if (napi_define_properties(env, record, N, properties) != napi_ok) {
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return Napi::Value();
  }
  return record;
}

// The chunks a capture's pool holds from the start: 200 ms of audio (a
// JavaScript thread that falls that far behind still makes the audio thread
// allocate nothing), at least two and at most 64 chunks, and no more than
// 4 MiB; beyond, the pool grows with the backlog.
size_t InitialPoolChunks(int32_t sampleRate, int32_t framesPerBuffer, size_t chunkBytes) {
  constexpr size_t kMinChunks = 2;
  constexpr size_t kMaxChunks = 64;
  constexpr size_t kMaxBytes = size_t{4} << 20;
  const auto forLatency = static_cast<size_t>(std::ceil(0.2 * sampleRate / framesPerBuffer));
  const size_t wanted = std::min(kMaxChunks, std::max(kMinChunks, forLatency));
  return chunkBytes == 0 ? 0 : std::min(wanted, kMaxBytes / chunkBytes);
}

Napi::Value Count(Napi::Env env, uint64_t count) {
  return Napi::Number::New(env, static_cast<double>(count));
}

// Hands one chunk to its capture's callback, with the chunk's info as the
// third argument: a fresh object per chunk, so that a caller may keep it.
// Made here, as an object literal, it costs a third of what making it through
// Node-API does (four property definitions), on the path every chunk takes.
constexpr const char* kDeliverySource = R"(
'use strict';
(function deliver(callback, chunk, frame, time, overruns, framesLost) {
  callback(null, chunk, { frame, time, overruns, framesLost });
})
//# sourceURL=vantelo:deliver
)";

Napi::Value CompileDelivery(Napi::Env env) {
  napi_value source = nullptr;
  napi_value deliver = nullptr;
  if (napi_create_string_utf8(env, kDeliverySource, NAPI_AUTO_LENGTH, &source) != napi_ok ||
      napi_run_script(env, source, &deliver) != napi_ok) {
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return Napi::Value();
  }
  return Napi::Value(env, deliver);
}

// What Vantelo.devices() reports for one device, read while PortAudio is locked
// and turned into JavaScript afterwards, so that no script (a setter on a
// prototype, say) can run while the lock is held.
struct DeviceRecord {
  PaDeviceIndex index;
  std::string name;
  int maxInputChannels;
  double defaultSampleRate;
  bool isDefault;
  std::string id;
  std::string hostApi;
  double defaultLowInputLatency;
  double defaultHighInputLatency;
};

// Reads PortAudio's device list again when it is older than this call: the
// first initialisation scans, one that joins others' holds the list of their
// scan. Our PortAudio can rescan while initialised; another keeps its list.
void RescanUnlessScanned(bool scanned) {
#ifdef VANTELO_OWN_PORTAUDIO
  if (!scanned) {
    (void)Pa_RescanDevices();
  }
#else
  (void)scanned;
#endif
}

// The input devices of PortAudio's current list. Called with PortAudio
// locked.
std::vector<DeviceRecord> InputDevices() {
  std::vector<DeviceRecord> records;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  const PaDeviceIndex defaultInput = Pa_GetDefaultInputDevice();
  for (PaDeviceIndex index = 0; index < count; ++index) {
    const PaDeviceInfo* device = Pa_GetDeviceInfo(index);
    if (device == nullptr || device->maxInputChannels <= 0) {
      continue;
    }
    const PaHostApiInfo* hostApi = Pa_GetHostApiInfo(device->hostApi);
    records.push_back({index, device->name != nullptr ? device->name : "",
                       device->maxInputChannels, device->defaultSampleRate,
                       index == defaultInput, DeviceId(index, *device),
                       hostApi != nullptr && hostApi->name != nullptr
                           ? hostApi->name
                           : "",
                       device->defaultLowInputLatency,
                       device->defaultHighInputLatency});
  }
  return records;
}

std::string Decimal(size_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%zu", value);
  return text;
}

std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return text;
}

// `"id" (name)`, the name left out where it is the id.
std::string Describe(const std::vector<const DeviceRecord*>& devices) {
  std::string text;
  for (const DeviceRecord* device : devices) {
    if (!text.empty()) {
      text += ", ";
    }
    text += "\"" + device->id + "\"";
    if (device->name != device->id) {
      text += " (" + device->name + ")";
    }
  }
  return text;
}

// The devices whose name is `wanted`, ignoring case; failing that, those
// whose name holds it.
std::vector<const DeviceRecord*> MatchName(
    const std::vector<DeviceRecord>& devices, const std::string& wanted) {
  std::vector<const DeviceRecord*> exact;
  std::vector<const DeviceRecord*> partial;
  const std::string needle = Lowercase(wanted);
  if (needle.empty()) {
    return exact;
  }
  for (const DeviceRecord& device : devices) {
    const std::string name = Lowercase(device.name);
    if (name == needle) {
      exact.push_back(&device);
    } else if (name.find(needle) != std::string::npos) {
      partial.push_back(&device);
    }
  }
  return exact.empty() ? partial : exact;
}

const DeviceRecord* MatchId(const std::vector<DeviceRecord>& devices,
                            const std::string& wanted) {
  for (const DeviceRecord& device : devices) {
    if (device.id == wanted) {
      return &device;
    }
  }
  return nullptr;
}

}  // namespace

// The device a capture opens: an index of PortAudio's list, or a name of the
// host API's own with the stream information that opens it.
struct Vantelo::StreamTarget {
  PaDeviceIndex device = paNoDevice;
  PaTime suggestedLatency = 0;
  HostStreamInfo hostStreamInfo{nullptr, nullptr};
};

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
  const Napi::Value deliver = CompileDelivery(env);
  if (deliver.IsEmpty()) {
    return exports;
  }
  auto* data = new AddonData{Napi::Persistent(constructor),
                             Napi::Persistent(deliver.As<Napi::Function>())};
  env.SetInstanceData<AddonData>(data);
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
    bool scanned = false;
    result = section.lock.Initialize(&scanned);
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
      {kSampleRateLimit.name, &Vantelo::sampleRate_, &kSampleRateLimit},
      {kChannelsLimit.name, &Vantelo::channels_, &kChannelsLimit},
      {kFramesPerBufferLimit.name, &Vantelo::framesPerBuffer_, &kFramesPerBufferLimit},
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
    if (converted < option.limit->min || converted > option.limit->max) {
      Raise<Napi::RangeError>(env, RangeMessage(*option.limit));
      return false;
    }
  }

  // An index, or an id or name; either is checked against the devices when a
  // capture starts.
  Napi::Value device;
  if (!read("device", &device)) {
    return false;
  }
  if (!device.IsEmpty() && device.IsNumber()) {
    deviceIndex_ = device.As<Napi::Number>().Int32Value();
  } else if (!device.IsEmpty() && device.IsString()) {
    deviceName_ = device.As<Napi::String>().Utf8Value();
    deviceByName_ = true;
  }

  Napi::Value format;
  if (!read("format", &format)) {
    return false;
  }
  if (!format.IsEmpty() && format.IsString()) {
    const std::string text = format.As<Napi::String>().Utf8Value();
    if (text == "float32") {
      sampleFormat_ = paFloat32;
    } else if (text != "int16") {
      Raise<Napi::TypeError>(env, "format must be 'int16' or 'float32'");
      return false;
    }
  }
  return true;
}

Vantelo::~Vantelo() {
  // A capture has normally ended here: the object is referenced from start()
  // until its capture's end marker has been delivered, and the environment
  // cleanup hook ends a capture before teardown.
  EndCapture();
  if (closing_ != nullptr) {
    closing_->Release();
    closing_ = nullptr;
  }
  ReleaseQueue();
  if (holdsPortAudio_) {
    PortAudioSection section;
    section.lock.Terminate();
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
  const bool hasOnEnd = info.Length() >= 2 && !info[1].IsUndefined();
  if (hasOnEnd && !info[1].IsFunction()) {
    Raise<Napi::TypeError>(env, "start(callback, onEnd): onEnd must be a function");
    return env.Undefined();
  }
  if (tsfn_ == nullptr && !CreateQueue(env)) {
    return env.Undefined();
  }

  const size_t bytesPerFrame =
      static_cast<size_t>(channels_) * BytesPerSample(sampleFormat_);
  auto capture = std::make_unique<Capture>(
      this, tsfn_, bytesPerFrame,
      bytesPerFrame * static_cast<size_t>(framesPerBuffer_));
  capture->pool.Fill(capture.get(), capture->chunkBytes,
                     InitialPoolChunks(sampleRate_, framesPerBuffer_, capture->chunkBytes));
  capture->callback = Napi::Persistent(info[0].As<Napi::Function>());
  if (hasOnEnd) {
    capture->onEnd = Napi::Persistent(info[1].As<Napi::Function>());
  }

  PaError startResult = paNoError;
  {
    PortAudioSection section;
    StreamTarget target;
    if (!ResolveDevice(env, &target)) {
      return env.Undefined();
    }
    // The stream holds a PortAudio initialisation of its own, given back when
    // it has been closed, which may be after this object has gone.
    bool scanned = false;
    PaError openResult = section.lock.Initialize(&scanned);
    if (openResult == paNoError) {
      openResult = OpenStream(target, capture.get());
      if (openResult != paNoError) {
        section.lock.Terminate();
      }
    }
    if (openResult == paBadIODeviceCombination && target.hostStreamInfo) {
      // PortAudio's text for a PCM that ALSA could not open at all.
      std::string message = "Failed to open audio stream: ALSA could not open \"";
      message += deviceName_;
      message += '"';
      Raise<Napi::Error>(env, message);
      return env.Undefined();
    }
    if (openResult != paNoError) {
      Raise<Napi::Error>(env, WithPortAudioText("Failed to open audio stream: ",
                                                openResult));
      return env.Undefined();
    }

    // From here on the capture ends through its end marker, whatever
    // happens. It counts as running before the stream starts, so that the
    // buffers a device has ready at once are kept.
    capture_ = capture.release();
    if (pendingCaptures_++ == 0) {
      napi_ref_threadsafe_function(env, tsfn_);
    }
    (void)Ref();
    napi_add_env_cleanup_hook(env, OnEnvironmentTeardown, this);
    running_.store(true);
    startResult = Pa_StartStream(stream_);
  }

  if (startResult != paNoError) {
    // Whatever the audio thread queued before the start failed is dropped
    // when it reaches the JavaScript thread, behind the previous capture.
    capture_->discard = true;
    EndCapture();
    Raise<Napi::Error>(
        env, WithPortAudioText("Failed to start audio stream: ", startResult));
  }
  return env.Undefined();
}

// Called with PortAudio locked; raises and returns false when no device fits.
bool Vantelo::ResolveDevice(Napi::Env env, StreamTarget* target) {
  if (deviceByName_) {
    return ResolveDeviceName(env, target);
  }
  PaDeviceIndex device = deviceIndex_;
  if (device < 0) {
    device = Pa_GetDefaultInputDevice();
    if (device == paNoDevice) {
      Raise<Napi::Error>(
          env, "No microphone found. Check system audio input settings.");
      return false;
    }
  } else if (device >= Pa_GetDeviceCount()) {
    Raise<Napi::RangeError>(env,
                            "device index out of range \u2014 call "
                            "Vantelo.devices() to list available devices");
    return false;
  }

  const PaDeviceInfo* deviceInfo = Pa_GetDeviceInfo(device);
  if (deviceInfo == nullptr || deviceInfo->maxInputChannels <= 0) {
    Raise<Napi::Error>(env, "Selected device is not a valid input device.");
    return false;
  }
  target->device = device;
  target->suggestedLatency = deviceInfo->defaultLowInputLatency;
  return true;
}

// A device by id, then by a name of the host API's own (any ALSA PCM, opened
// directly), then by its name, ignoring case: the one whose name is the text,
// or else the one whose name holds it. A text that names no device, or more
// than one, is an error that lists the devices: the default device is never
// taken in its place. The list is read again once before giving up, for a
// device plugged in since it was read.
bool Vantelo::ResolveDeviceName(Napi::Env env, StreamTarget* target) {
  std::vector<DeviceRecord> devices = InputDevices();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DeviceRecord* byId = MatchId(devices, deviceName_);
    if (byId == nullptr && attempt == 0) {
      if (HostStreamInfo info = StreamInfoForName(deviceName_)) {
        target->device = paUseHostApiSpecificDeviceSpecification;
        target->hostStreamInfo = std::move(info);
        // What PortAudio's ALSA probe suggests for a device it lists: a
        // buffer of 512 frames less one period of 128.
        target->suggestedLatency = 384.0 / static_cast<double>(sampleRate_);
        return true;
      }
    }
    std::vector<const DeviceRecord*> matches;
    if (byId != nullptr) {
      matches.push_back(byId);
    } else {
      matches = MatchName(devices, deviceName_);
    }
    if (matches.size() == 1) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(matches[0]->index);
      target->device = matches[0]->index;
      target->suggestedLatency =
          info != nullptr ? info->defaultLowInputLatency : 0;
      return true;
    }
    if (matches.size() > 1) {
      RaiseWithCode(env,
                    "\"" + deviceName_ + "\" matches " +
                        Decimal(matches.size()) +
                        " input devices: " + Describe(matches) +
                        "; give the id of one",
                    "ERR_VANTELO_DEVICE_AMBIGUOUS");
      return false;
    }
    if (attempt == 0) {
      RescanUnlessScanned(false);
      devices = InputDevices();
    }
  }
  std::vector<const DeviceRecord*> all;
  all.reserve(devices.size());
  for (const DeviceRecord& device : devices) {
    all.push_back(&device);
  }
  RaiseWithCode(env,
                "no input device matches \"" + deviceName_ + "\"; " +
                    (all.empty() ? std::string("there are no input devices")
                                 : "input devices: " + Describe(all)),
                "ERR_VANTELO_DEVICE_NOT_FOUND");
  return false;
}

// The queue is made without a JavaScript function: each capture carries its
// own callback, and each queued chunk its capture. It is unbounded (maximum
// size 0) because the audio thread must never wait for room: a full bounded
// queue would make it block or drop audio. A reader that falls behind costs
// memory instead, which the JavaScript side can see and bound itself.
bool Vantelo::CreateQueue(Napi::Env env) {
  napi_value name = nullptr;
  auto* link = new QueueLink{this};
  napi_status status =
      napi_create_string_utf8(env, "VanteloCallback", NAPI_AUTO_LENGTH, &name);
  if (status == napi_ok) {
    status = napi_create_threadsafe_function(
        env, nullptr, nullptr, name, 0, 1, link, &Vantelo::OnQueueFinalized,
        nullptr, &Vantelo::DeliverChunk, &tsfn_);
  }
  if (status != napi_ok) {
    delete link;
    tsfn_ = nullptr;
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return false;
  }
  link_ = link;
  // Idle objects must not hold the event loop; start() refs it.
  napi_unref_threadsafe_function(env, tsfn_);
  return true;
}

// Called with PortAudio locked. On failure no stream is left open.
PaError Vantelo::OpenStream(const StreamTarget& target, Capture* capture) {
  PaStreamParameters input{};
  input.device = target.device;
  input.channelCount = channels_;
  input.sampleFormat = sampleFormat_;
  input.suggestedLatency = target.suggestedLatency;
  input.hostApiSpecificStreamInfo = target.hostStreamInfo.get();

  const PaError result = Pa_OpenStream(
      &stream_, &input, nullptr, static_cast<double>(sampleRate_),
      static_cast<unsigned long>(framesPerBuffer_),  // NOLINT(google-runtime-int)
      paClipOff, &Vantelo::AudioCallback, capture);
  if (result != paNoError) {
    stream_ = nullptr;
    return result;
  }
  capture->host = HostHealth::Of(stream_);
  (void)Pa_SetStreamFinishedCallback(stream_, &Vantelo::OnStreamFinished);
  return paNoError;
}

Napi::Value Vantelo::Stop(const Napi::CallbackInfo& info) {
  EndCapture();
  return info.Env().Undefined();
}

Napi::Value Vantelo::IsOpen(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), running_.load());
}

// Ends the open capture, if any, from the JavaScript thread: stop(), a failed
// start, teardown. The end marker is sent only once the audio thread has been
// joined, so it follows the capture's last chunk; if the audio thread ended
// the capture first, its marker is already queued.
void Vantelo::EndCapture() {
  Capture* capture = capture_;
  if (capture == nullptr) {
    return;
  }
  int claimed = Capture::kLive;
  bool sendEnd = capture->state.compare_exchange_strong(claimed,
                                                        Capture::kStopped);
  // The stream is closed in the background, so the audio thread may still
  // run: once it is out of the callbacks, it queues nothing more (nor an end
  // marker of its own) for this capture, and the end marker follows its last
  // chunk.
  capture->WaitOutCallbacks();
  CloseCapture();
  if (!sendEnd && capture->state.load() == Capture::kEndLost) {
    sendEnd = true;
  }
  if (sendEnd) {
    SendEnd(capture);
  }
}

// The stream is aborted and closed on a thread of its own (stream_closer.h),
// so stop() returns within kCloseWait whatever the device or its sound server
// does; a device that lets go at once (nearly all do) is closed when stop()
// returns, as before, so that it can be opened again straight away. Aborting
// does not wait for the current period to fill: a partial period is never
// delivered, so nothing is lost. PortAudio's callback thread only allows
// itself to be cancelled while it waits for the device, never inside
// AudioCallback.
void Vantelo::CloseCapture() {
  Capture* capture = capture_;
  capture_ = nullptr;
  running_.store(false);
  if (stream_ != nullptr) {
    capture->holders.fetch_add(1);
    if (closing_ != nullptr) {
      closing_->Release();
    }
    // Once the audio thread has been joined, what the host found after the
    // last buffer is read for the totals, before the stream is closed.
    closing_ = StreamCloser::Close(
        stream_, [capture] { capture->SettleHost(); },
        [capture] { Capture::Release(capture); });
    stream_ = nullptr;
    (void)closing_->WaitFor(kCloseWait);
  }
  napi_remove_env_cleanup_hook(Env(), OnEnvironmentTeardown, this);
}

// On the JavaScript thread: its reference to the callback goes with it.
void Vantelo::LetGoOfCapture(Capture* capture) {
  capture->callback.Reset();
  Capture::Release(capture);
}

void Vantelo::SendEnd(Capture* capture) {
  if (napi_call_threadsafe_function(capture->queue, &capture->end,
                                    napi_tsfn_nonblocking) != napi_ok) {
    // The queue is closing, so the environment is going away: what it still
    // holds comes back without an environment and never reads the capture.
    LetGoOfCapture(capture);
  }
}

// On the JavaScript thread, when a capture's end marker comes out of the
// queue: every chunk of it has been delivered. The object is in its idle
// state again before the end callback runs, which may start a new capture;
// it stays referenced until that callback has returned.
void Vantelo::FinishCapture(Napi::Env env, Capture* capture) {
  if (capture_ == capture) {
    CloseCapture();  // the stream ended on its own: end it as stop() would
  }
  if (--pendingCaptures_ == 0) {
    napi_unref_threadsafe_function(env, tsfn_);
  }
  if (!capture->discard && !capture->onEnd.IsEmpty()) {
    NotifyEnd(env, capture);
  }
  LetGoOfCapture(capture);
  (void)Unref();
}

// onEnd(null, totals) after stop(), onEnd(error, totals) when the device
// stopped delivering; the totals of the whole capture, as the last chunk's
// info could not tell them.
void Vantelo::NotifyEnd(Napi::Env env, Capture* capture) {
  Napi::Value error = env.Null();
  if (capture->state.load() == Capture::kStopped) {
    // Ended from this thread: the audio thread is out of the capture since,
    // and the closer has read the host's late counts if it got that far.
    capture->totals = capture->ledger.Close(capture->SettledHost());
  } else {
    Napi::Object deviceStopped = MakeError<Napi::Error>(env, kDeviceStoppedMessage).Value();
    const PaError cause = capture->endError;
    if (!DefineOn(deviceStopped, "code", Napi::String::New(env, kDeviceStoppedCode)) ||
        (cause != paNoError &&
         (!DefineOn(deviceStopped, "portaudioError", Napi::Number::New(env, cause)) ||
          !DefineOn(deviceStopped, "portaudioErrorText",
                    Napi::String::New(env, Pa_GetErrorText(cause)))))) {
      return;
    }
    error = deviceStopped;
  }
  const LossLedger::Totals& totals = capture->totals;
  const napi_property_descriptor properties[] = {
      DataProperty("frames", Count(env, totals.frames)),
      DataProperty("framesLost", Count(env, totals.framesLost)),
      DataProperty("overruns", Count(env, totals.overruns)),
      DataProperty("inputOverflows", Count(env, totals.inputOverflows)),
  };
  const Napi::Value summary = NewRecord(env, properties);
  if (summary.IsEmpty()) {
    return;
  }
  (void)capture->onEnd.Value().Call({error, summary});
}

void Vantelo::ReleaseQueue() {
  if (tsfn_ == nullptr) {
    return;
  }
  link_->owner = nullptr;  // the queue's finaliser frees the link
  link_ = nullptr;
  napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
  tsfn_ = nullptr;
}

void Vantelo::OnQueueFinalized(napi_env /*env*/, void* data, void* /*hint*/) {
  auto* link = static_cast<QueueLink*>(data);
  if (link->owner != nullptr) {
    link->owner->tsfn_ = nullptr;
    link->owner->link_ = nullptr;
  }
  delete link;
}

// Registered after the queue was created, so Node runs it before its own
// cleanup of the queue: the stream stops while the queue still exists,
// whether a worker is terminated or the process shuts down.
void Vantelo::OnEnvironmentTeardown(void* self) {
  static_cast<Vantelo*>(self)->EndCapture();
}

// ---------------------------------------------------------------------------
// Delivery

// Runs on PortAudio's audio thread, and reads only the capture (its queue and
// sizes, fixed while the stream exists; its state and pool, atomic). It calls
// no JavaScript, takes no lock of ours and in steady state allocates nothing
// of its own: the chunk comes from the capture's pool, refilled by the
// JavaScript thread. What remains is inside napi_call_threadsafe_function:
// the queue's mutex (briefly contended while the JavaScript thread takes a
// chunk out), a 512-byte block of Node's std::deque every 64 calls, and
// uv_async_send's write to the event loop's eventfd. PortAudio lets its
// thread be cancelled (by stop()'s abort) only while it waits for the device,
// never in here.
int Vantelo::AudioCallback(const void* input, void* /*output*/,
                           unsigned long frameCount,  // NOLINT(google-runtime-int)
                           const PaStreamCallbackTimeInfo* timeInfo,
                           PaStreamCallbackFlags statusFlags, void* userData) {
  auto* capture = static_cast<Capture*>(userData);
  capture->inCallback.store(true);
  if (input == nullptr || capture->state.load() != Capture::kLive) {
    capture->inCallback.store(false);
    return paContinue;
  }
  capture->ledger.Observe((statusFlags & paInputOverflow) != 0, capture->host.Read());
  const int64_t timeNs = FirstFrameTimeNs(&capture->clock, timeInfo);
  const size_t byteCount = static_cast<size_t>(frameCount) * capture->bytesPerFrame;
  Chunk* chunk = nullptr;
  if (byteCount == capture->chunkBytes) {
    chunk = capture->pool.Take();
  }
  if (chunk == nullptr) {
    chunk = Chunk::Allocate(capture, byteCount);
    if (chunk == nullptr) {
      capture->ledger.Drop(frameCount);  // reported as lost with the next chunk
      capture->inCallback.store(false);
      return paContinue;
    }
  }
  if (byteCount != 0) {
    std::memcpy(chunk->Bytes(), input, byteCount);
  }
  chunk->size = byteCount;
  const LossLedger::Entry entry = capture->ledger.Deliver(frameCount);
  chunk->frame = entry.frame;
  chunk->timeNs = timeNs;
  chunk->framesLost = entry.framesLost;
  chunk->overruns = entry.overruns;
  if (napi_call_threadsafe_function(capture->queue, chunk,
                                    napi_tsfn_nonblocking) != napi_ok) {
    capture->pool.Give(chunk);
  }
  capture->inCallback.store(false);
  return paContinue;
}

// Runs when PortAudio's callback thread exits: after stop() aborted it (then
// stop() is already ending the capture), or because the device failed. In the
// latter case the capture is ended through its queue, on the JavaScript
// thread, behind the chunks already queued.
void Vantelo::OnStreamFinished(void* userData) {
  auto* capture = static_cast<Capture*>(userData);
  capture->inCallback.store(true);
  int claimed = Capture::kLive;
  if (capture->state.compare_exchange_strong(claimed, Capture::kFinished)) {
    capture->totals = capture->ledger.Close(capture->host.Read());
    capture->endError = capture->host.EndError();
    if (napi_call_threadsafe_function(capture->queue, &capture->end,
                                      napi_tsfn_nonblocking) != napi_ok) {
      capture->state.store(Capture::kEndLost);
    }
  }
  capture->inCallback.store(false);
}

// On the JavaScript thread, once per queued chunk, in queue order. Without an
// environment (teardown) nothing is delivered and the memory is freed.
void Vantelo::DeliverChunk(napi_env rawEnv, napi_value /*unused*/,
                           void* /*context*/, void* data) {
  auto* chunk = static_cast<Chunk*>(data);
  Capture* capture = chunk->capture;
  if (rawEnv == nullptr) {
    if (chunk->isEnd) {
      LetGoOfCapture(capture);
    } else {
      Chunk::Free(chunk);
    }
    return;
  }
  Napi::Env env(rawEnv);
  if (chunk->isEnd) {
    capture->owner->FinishCapture(env, capture);
    return;
  }
  Napi::Value buffer;
  if (!capture->discard) {
    buffer = Napi::Buffer<uint8_t>::Copy(env, chunk->Bytes(), chunk->size);
  }
  const Chunk placed = *chunk;  // where it sits, and what was lost before it
  // The chunk is the audio thread's again from here on.
  if (chunk->capacity == capture->chunkBytes) {
    capture->pool.Give(chunk);
  } else {
    Chunk::Free(chunk);
  }
  if (buffer.IsEmpty()) {
    return;
  }
  const Napi::Function deliver = env.GetInstanceData<AddonData>()->deliver.Value();
  (void)deliver.Call(env.Undefined(), {capture->callback.Value(), buffer,
                                       Count(env, placed.frame),
                                       Napi::BigInt::New(env, placed.timeNs),
                                       Napi::Number::New(env, placed.overruns),
                                       Count(env, placed.framesLost)});
}

// ---------------------------------------------------------------------------
// Static queries

Napi::Value Vantelo::GetDevices(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<DeviceRecord> records;
  {
    PortAudioSection section;
    // PortAudio scans the devices when its first initialisation is taken;
    // while others hold it, the list is read again here, so that the list is
    // always that of this call (devices plugged in since show up). Probing a
    // device that does not answer is bounded inside PortAudio.
    bool scanned = false;
    const PaError result = section.lock.Initialize(&scanned);
    if (result != paNoError) {
      Raise<Napi::Error>(env,
                         WithPortAudioText("PortAudio init failed: ", result));
      return env.Null();
    }
    RescanUnlessScanned(scanned);
    records = InputDevices();
    section.lock.Terminate();
  }

  Napi::Array list = Napi::Array::New(env);
  uint32_t position = 0;
  for (const DeviceRecord& record : records) {
    Napi::Object device = Napi::Object::New(env);
    if (!SetAll(device,
                {{"index", Napi::Number::New(env, record.index)},
                 {"name", Napi::String::New(env, record.name)},
                 {"maxInputChannels",
                  Napi::Number::New(env, record.maxInputChannels)},
                 {"defaultSampleRate",
                  Napi::Number::New(env, record.defaultSampleRate)},
                 {"isDefault", Napi::Boolean::New(env, record.isDefault)},
                 {"id", Napi::String::New(env, record.id)},
                 {"hostApi", Napi::String::New(env, record.hostApi)},
                 {"defaultLowInputLatency",
                  Napi::Number::New(env, record.defaultLowInputLatency)},
                 {"defaultHighInputLatency",
                  Napi::Number::New(env, record.defaultHighInputLatency)}}) ||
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
  if (!SetAll(version, {{"portaudio", Napi::String::New(env, portaudioText)},
                        {"vantelo", Napi::String::New(env, kVersion)}})) {
    return env.Undefined();
  }
  return version;
}
