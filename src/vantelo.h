#ifndef VANTELO_VANTELO_H_
#define VANTELO_VANTELO_H_

#include <napi.h>
#include <portaudio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "capture_limits.h"
#include "chunk_pool.h"
#include "host_health.h"
#include "loss_ledger.h"
#include "stream_closer.h"

class Vantelo;

// One capture, from start() until its end marker has been delivered: all that
// its audio thread touches, through PortAudio's user-data pointer. `queue`,
// `chunkBytes`, `bytesPerFrame` and `host` are written before the stream
// starts and never change while the stream exists; `state`, `inCallback`,
// `holders`, `hostSettled` and `pool` are the parts both threads change, and
// all are atomic. `ledger`, `clock` and `endError` are the audio thread's
// while it is inside the capture's callbacks, and the JavaScript thread's once
// the capture has left kLive and the audio thread is out of them (or has
// queued the end marker). The rest is the JavaScript thread's own. The stream
// is closed in the background (stream_closer.h), so the audio thread may still
// run for a while after the capture has ended: the capture lives until both
// the JavaScript side and the closer have let go of it.
struct Capture {
  // Who ends the capture: stop() (and a failed start, teardown) claim it on
  // the JavaScript thread, the stream-finished callback on the audio thread.
  // The one that claims it first sends the end marker.
  enum State : int {
    kLive,
    kStopped,   // claimed by the JavaScript thread
    kFinished,  // claimed by the audio thread, end marker queued
    kEndLost,   // claimed by the audio thread, but the queue refused the marker
  };

  Capture(Vantelo* owner, napi_threadsafe_function queue, size_t bytesPerFrame,
          size_t chunkBytes)
      : owner(owner),
        queue(queue),
        bytesPerFrame(bytesPerFrame),
        chunkBytes(chunkBytes) {
    end.capture = this;
    end.isEnd = true;
  }

  Vantelo* const owner;
  const napi_threadsafe_function queue;
  const size_t bytesPerFrame;
  const size_t chunkBytes;  // what every buffer of framesPerBuffer frames takes
  HostHealth host;
  std::atomic<int> state{kLive};
  // True while the audio thread is inside AudioCallback or OnStreamFinished:
  // once the state has left kLive and this is false, the audio thread queues
  // nothing more for this capture.
  std::atomic<bool> inCallback{false};
  std::atomic<int> holders{1};  // the JavaScript side, and the closer
  ChunkPool pool;
  Chunk end;  // the end marker, queued once
  LossLedger ledger;
  LossLedger::Totals totals{};  // set when the capture ends
  // The audio thread's: PortAudio's latest status time and the steady-clock
  // moment it was first seen at (see FirstFrameTimeNs).
  struct Clock {
    double statusTime = 0.0;
    int64_t statusNs = 0;
  } clock;
  PaError endError = paNoError;   // why the device ended it, when it did
  // The host's counts once the audio thread has been joined, for a capture
  // ended from the JavaScript thread: read by the closer between aborting the
  // stream and closing it, and published by `hostSettled`.
  HostHealth::Counts lateHost{};
  std::atomic<bool> hostSettled{false};

  void SettleHost() {
    lateHost = host.Read();
    hostSettled.store(true);
  }
  // What the closer read, or nothing yet (a device slow to let go).
  HostHealth::Counts SettledHost() const {
    return hostSettled.load() ? lateHost : HostHealth::Counts{};
  }

  // Waits until the audio thread has left the capture's callbacks; after the
  // state has left kLive that takes at most one callback's copy and enqueue.
  void WaitOutCallbacks() const {
    while (inCallback.load()) {
      std::this_thread::yield();
    }
  }
  static void Release(Capture* capture) {
    if (capture->holders.fetch_sub(1) == 1) {
      delete capture;
    }
  }

  Napi::FunctionReference callback;
  Napi::FunctionReference onEnd;  // may be empty
  bool discard = false;  // a capture whose start failed delivers nothing
};

// What each environment that loads the module keeps, as its instance data:
// the class's constructor, kept alive for the environment's life, and the
// function that hands each chunk to its capture's callback.
struct AddonData {
  Napi::FunctionReference constructor;
  Napi::FunctionReference deliver;
};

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
  // The queue's tie back to its object: the queue can outlive the object (the
  // object is collected, its queue finalised later) and the object can outlive
  // the queue (Node.js finalises it at environment teardown, before the
  // object's destructor runs). Whichever goes first unties it.
  struct QueueLink {
    Vantelo* owner;
  };

  Napi::Value Start(const Napi::CallbackInfo& info);
  Napi::Value Stop(const Napi::CallbackInfo& info);
  Napi::Value IsOpen(const Napi::CallbackInfo& info);
  static Napi::Value GetDevices(const Napi::CallbackInfo& info);
  static Napi::Value GetVersion(const Napi::CallbackInfo& info);

  static int AudioCallback(const void* input, void* output,
                           unsigned long frameCount,  // NOLINT(google-runtime-int)
                           const PaStreamCallbackTimeInfo* timeInfo,
                           PaStreamCallbackFlags statusFlags, void* userData);
  static void OnStreamFinished(void* userData);
  static void DeliverChunk(napi_env env, napi_value unused, void* context,
                           void* data);
  static void OnQueueFinalized(napi_env env, void* data, void* hint);
  static void OnEnvironmentTeardown(void* self);

  bool ReadOptions(const Napi::Object& options);
  bool CreateQueue(Napi::Env env);
  struct StreamTarget;
  bool ResolveDevice(Napi::Env env, StreamTarget* target);
  bool ResolveDeviceName(Napi::Env env, StreamTarget* target);
  PaError OpenStream(const StreamTarget& target, Capture* capture);
  void EndCapture();
  void CloseCapture();
  void SendEnd(Capture* capture);
  void FinishCapture(Napi::Env env, Capture* capture);
  static void LetGoOfCapture(Capture* capture);
  static void NotifyEnd(Napi::Env env, Capture* capture);
  void ReleaseQueue();

  // Every member below belongs to the JavaScript thread; the audio thread
  // reaches only the Capture (see above) through PortAudio's user data.
  PaStream* stream_ = nullptr;
  // One queue for every capture of this object, created by the first start()
  // and kept until the object goes, so that a capture's chunks always reach
  // JavaScript after every chunk of the previous one.
  napi_threadsafe_function tsfn_ = nullptr;
  // What isOpen() reports: true from just before the stream starts until the
  // capture is ended by stop(), a failed start, teardown or the delivery of
  // the end marker of a capture whose device failed. The audio thread reads
  // its capture's state instead.
  std::atomic<bool> running_{false};
  // The constructor's options, set once by ReadOptions and never changed
  // after. The audio thread reads none of them: what it needs (frame and
  // chunk sizes, the queue) is copied into its Capture before the stream
  // opens, and stays fixed while that capture runs.
  int32_t sampleRate_ = kSampleRateLimit.defaultValue;
  int32_t channels_ = kChannelsLimit.defaultValue;
  int32_t framesPerBuffer_ = kFramesPerBufferLimit.defaultValue;
  int32_t deviceIndex_ = kDefaultDevice;
  // A device given by id, PCM name or name instead of an index: resolved
  // when a capture starts, as an index is.
  std::string deviceName_;
  bool deviceByName_ = false;
  PaSampleFormat sampleFormat_ = kDefaultFormat;

  // Whether this object's own Pa_Initialize succeeded, so that the destructor
  // gives back exactly the count it took.
  bool holdsPortAudio_ = false;

  QueueLink* link_ = nullptr;
  // The capture whose stream is open, if any.
  Capture* capture_ = nullptr;
  // Captures whose end marker is still queued: while there are any, the
  // object is referenced and the queue holds the event loop open.
  int32_t pendingCaptures_ = 0;
  // The closing of the last stream, waited for (briefly) at teardown.
  StreamCloser* closing_ = nullptr;
};

#endif  // VANTELO_VANTELO_H_
