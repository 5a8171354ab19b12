#ifndef VANTELO_PORTAUDIO_LOCK_H_
#define VANTELO_PORTAUDIO_LOCK_H_

#include <mutex>

// PortAudio's global state (its reference-counted initialisation, the device
// list, stream open/start/stop/close) is not thread-safe, and every worker
// thread that loads this addon shares the same PortAudio. All calls into it from
// JavaScript threads hold this one process-wide lock. The audio callback never
// takes it, so Pa_AbortStream joining the callback thread cannot deadlock.
class PortAudioLock {
 public:
  PortAudioLock() : guard_(Mutex()) {}

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }

  std::lock_guard<std::mutex> guard_;
};

#endif  // VANTELO_PORTAUDIO_LOCK_H_
