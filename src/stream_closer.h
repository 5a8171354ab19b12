#ifndef VANTELO_STREAM_CLOSER_H_
#define VANTELO_STREAM_CLOSER_H_

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// Stopping and closing a stream can block for as long as its device or sound
// server decides: a stopped (SIGSTOP) PulseAudio server answers nothing for
// tens of seconds, and ALSA's drop waits for it. So a stream is closed on a
// thread of its own, and stop() returns at once. That thread aborts the stream
// without the PortAudio lock (the abort touches only the stream, and PortAudio
// cannot terminate under it: the stream holds an initialisation of its own),
// so that the rest of the process keeps using PortAudio meanwhile; then it
// closes the stream and gives back that initialisation with the lock held.
class StreamCloser {
 public:
  // Takes `stream` and the PortAudio initialisation taken for it. On the
  // closing thread, `aborted` runs once the stream's callback thread has been
  // joined and before the stream is closed (its host's records still there),
  // and `closed` once the stream and the initialisation have been given back.
  // The caller holds the closer returned until it calls Release().
  static StreamCloser* Close(PaStream* stream, std::function<void()> aborted,
                             std::function<void()> closed);

  // True once the stream has been closed, waiting at most `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout);
  void Release();

  StreamCloser(const StreamCloser&) = delete;
  StreamCloser& operator=(const StreamCloser&) = delete;
  StreamCloser(StreamCloser&&) = delete;
  StreamCloser& operator=(StreamCloser&&) = delete;

 private:
  StreamCloser(PaStream* stream, std::function<void()> aborted,
               std::function<void()> closed)
      : stream_(stream), aborted_(std::move(aborted)), closed_(std::move(closed)) {}
  ~StreamCloser() = default;

  static void* Run(void* self);
  void CloseNow();

  PaStream* stream_;
  std::function<void()> aborted_;
  std::function<void()> closed_;
  std::atomic<int> holders_{1};  // the caller, and the closing thread
  std::mutex mutex_;
  std::condition_variable done_;
  bool isClosed_ = false;
};

#endif  // VANTELO_STREAM_CLOSER_H_
