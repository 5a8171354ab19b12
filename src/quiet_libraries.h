#ifndef VANTELO_QUIET_LIBRARIES_H_
#define VANTELO_QUIET_LIBRARIES_H_

// alsa/error.h, included on its own, needs va_list and C linkage from us.
#include <cstdarg>

extern "C" {
#include <alsa/error.h>
}

// While PortAudio probes devices, ALSA ("ALSA lib ... Unknown PCM") and the
// JACK client library ("Cannot connect to server socket") print pages of
// diagnostics to stderr. The module prints nothing, so for as long as one of
// these lives, they print nothing on its behalf either. ALSA is silenced for
// the calling thread only; JACK has no per-thread hook, so its printers are
// swapped and put back, when the JACK library is loaded or the ALSA
// configuration is about to load it.
class QuietLibraries {
 public:
  QuietLibraries();
  ~QuietLibraries();

  QuietLibraries(const QuietLibraries&) = delete;
  QuietLibraries& operator=(const QuietLibraries&) = delete;
  QuietLibraries(QuietLibraries&&) = delete;
  QuietLibraries& operator=(QuietLibraries&&) = delete;

  using JackPrinter = void (*)(const char*);

 private:
  snd_local_error_handler_t previousAlsa_;
  JackPrinter previousJackError_ = nullptr;
  JackPrinter previousJackInfo_ = nullptr;
};

#endif  // VANTELO_QUIET_LIBRARIES_H_
