#ifndef VANTELO_QUIET_LIBRARIES_H_
#define VANTELO_QUIET_LIBRARIES_H_

// While PortAudio probes devices, ALSA ("ALSA lib ... Unknown PCM") and the
// JACK client library ("Cannot connect to server socket") print pages of
// diagnostics to stderr. The module prints nothing, so for as long as one of
// these lives, they print nothing on its behalf either. ALSA is silenced for
// the calling thread only; JACK has no per-thread hook, so its printers are
// swapped and put back, when the JACK library is loaded or the ALSA
// configuration is about to load it.
// Each platform has its own source file for this class
// (quiet_libraries.cc for Linux, quiet_libraries_windows.cc for Windows,
// where there is nothing to silence), so this header names no ALSA type.
class QuietLibraries {
 public:
  QuietLibraries();
  ~QuietLibraries();

  QuietLibraries(const QuietLibraries&) = delete;
  QuietLibraries& operator=(const QuietLibraries&) = delete;
  QuietLibraries(QuietLibraries&&) = delete;
  QuietLibraries& operator=(QuietLibraries&&) = delete;

  using JackPrinter = void (*)(const char*);
  // Any function pointer type converts to this one and back unchanged.
  using AnyFunction = void (*)();

 private:
  AnyFunction previousAlsa_ = nullptr;
  JackPrinter previousJackError_ = nullptr;
  JackPrinter previousJackInfo_ = nullptr;
};

#endif  // VANTELO_QUIET_LIBRARIES_H_
