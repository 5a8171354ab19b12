#include "quiet_libraries.h"

#include <dlfcn.h>

// alsa/error.h, included on its own, needs va_list and C linkage from us.
#include <cstdarg>

extern "C" {
#include <alsa/error.h>
}

namespace {

void IgnoreAlsa(const char* /*file*/, int /*line*/, const char* /*function*/,
                int /*error*/, const char* /*format*/, va_list /*args*/) {}

void IgnoreJack(const char* /*message*/) {}

// The JACK client library's printer variables, when that library is part of
// the process (PortAudio may be built without JACK). Looked up at run time so
// that the module does not depend on JACK.
struct JackPrinters {
  QuietLibraries::JackPrinter* error = nullptr;
  QuietLibraries::JackPrinter* info = nullptr;
};

const JackPrinters& FindJackPrinters() {
  static const JackPrinters printers = [] {
    JackPrinters found;
    void* jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (jack != nullptr) {
      found.error = static_cast<QuietLibraries::JackPrinter*>(
          dlsym(jack, "jack_error_callback"));
      found.info = static_cast<QuietLibraries::JackPrinter*>(
          dlsym(jack, "jack_info_callback"));
    }
    return found;
  }();
  return printers;
}

void Swap(QuietLibraries::JackPrinter* printer,
          QuietLibraries::JackPrinter* previous) {
  if (printer != nullptr) {
    *previous = *printer;
    *printer = IgnoreJack;
  }
}

// Puts a printer back unless someone else replaced ours in the meantime.
void Restore(QuietLibraries::JackPrinter* printer,
             QuietLibraries::JackPrinter previous) {
  if (printer != nullptr && *printer == IgnoreJack) {
    *printer = previous;
  }
}

}  // namespace

QuietLibraries::QuietLibraries()
    : previousAlsa_(reinterpret_cast<AnyFunction>(
          snd_lib_error_set_local(IgnoreAlsa))) {
  const JackPrinters& jack = FindJackPrinters();
  Swap(jack.error, &previousJackError_);
  Swap(jack.info, &previousJackInfo_);
}

QuietLibraries::~QuietLibraries() {
  const JackPrinters& jack = FindJackPrinters();
  Restore(jack.error, previousJackError_);
  Restore(jack.info, previousJackInfo_);
  snd_lib_error_set_local(
      reinterpret_cast<snd_local_error_handler_t>(previousAlsa_));
}
