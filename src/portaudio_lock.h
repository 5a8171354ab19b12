#ifndef VANTELO_PORTAUDIO_LOCK_H_
#define VANTELO_PORTAUDIO_LOCK_H_

#include <portaudio.h>

#include <mutex>

// PortAudio's global state (its reference-counted initialisation, the device
// list, stream open/start/stop/close) is not thread-safe, and every worker
// thread that loads this addon shares the same PortAudio. All calls into it from
// JavaScript threads hold this one process-wide lock. The audio callback never
// takes it, so Pa_AbortStream joining the callback thread cannot deadlock.
class PortAudioLock {
 public:
  PortAudioLock() : guard_(Mutex()) {}

  // Pa_Initialize and Pa_Terminate, counted, so that a caller can tell whether
  // its initialisation scanned the devices (the first one does) or joined an
  // initialisation that others hold (whose device list is as old as that).
  PaError Initialize(bool* scanned) {
    const PaError result = Pa_Initialize();
    if (result == paNoError) {
      *scanned = Holders()++ == 0;
    }
    return result;
  }
  void Terminate() {
    --Holders();
    Pa_Terminate();
  }

 private:
  // Neither is ever destroyed: threads that close streams in the background
  // may still use them while the process exits.
  static std::mutex& Mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
  }
  static int& Holders() {
    static int holders = 0;
    return holders;
  }

  std::lock_guard<std::mutex> guard_;
};

#endif  // VANTELO_PORTAUDIO_LOCK_H_
