#ifndef VANTELO_HOST_HEALTH_H_
#define VANTELO_HOST_HEALTH_H_

#include <portaudio.h>

#include <cstdint>

// What PortAudio's host API knows of a stream beyond the status flags of its
// callbacks: the input overruns it found, the frames they discarded, and the
// error that ended its callback thread. Our own PortAudio's ALSA host keeps
// that record (patches/portaudio); with another PortAudio, and on Windows,
// there is none, and every figure reads 0. Each platform has its own source
// file (host_health.cc for Linux, host_health_windows.cc), so this header
// names no ALSA type.
class HostHealth {
 public:
  HostHealth() = default;

  // On the JavaScript thread, once the stream is open; empty where the host
  // keeps no record.
  static HostHealth Of(PaStream* stream);

  // The counts at one moment; `known` is false where the host keeps none.
  struct Counts {
    bool known = false;
    uint64_t overruns = 0;
    uint64_t framesLost = 0;
  };

  // Only the stream's callback thread updates the record: read it there, or
  // once that thread has been joined and before the stream is closed.
  bool Known() const { return record_ != nullptr; }
  Counts Read() const;
  PaError EndError() const;

 private:
  explicit HostHealth(const void* record) : record_(record) {}

  const void* record_ = nullptr;
};

#endif  // VANTELO_HOST_HEALTH_H_
