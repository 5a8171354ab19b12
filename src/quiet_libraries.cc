#include "quiet_libraries.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstring>

// alsa/error.h has no C linkage of its own; asoundlib.h includes it again,
// guarded, for the configuration API.
extern "C" {
#include <alsa/error.h>
}
#include <alsa/asoundlib.h>

namespace {

void IgnoreAlsa(const char* /*file*/, int /*line*/, const char* /*function*/,
                int /*error*/, const char* /*format*/, va_list /*args*/) {}

void IgnoreJack(const char* /*message*/) {}

// True when the ALSA configuration defines a PCM of type jack. Probing it
// loads the JACK client library through ALSA's jack plugin, in the middle of
// PortAudio's device probe, after the check below could have found it. ALSA
// keeps the parsed configuration, so this costs PortAudio nothing later.
bool AlsaConfigurationUsesJack() {
  if (snd_config_update() < 0 || snd_config == nullptr) {
    return false;
  }
  snd_config_t* pcms = nullptr;
  if (snd_config_search(snd_config, "pcm", &pcms) < 0) {
    return false;
  }
  snd_config_iterator_t it = nullptr;
  snd_config_iterator_t next = nullptr;
  snd_config_for_each(it, next, pcms) {
    snd_config_t* type = nullptr;
    const char* name = nullptr;
    if (snd_config_search(snd_config_iterator_entry(it), "type", &type) >= 0 &&
        snd_config_get_string(type, &name) >= 0 && name != nullptr &&
        std::strcmp(name, "jack") == 0) {
      return true;
    }
  }
  return false;
}

// The JACK client library's printer variables, when that library is part of
// the process or about to become part of it. Looked up at run time so that the
// module does not depend on JACK. When the ALSA configuration will load it, it
// is loaded here first, so that its printers can be swapped before it prints.
// Once found, the library is held for the life of the process (as ALSA's plugin
// would leave it) and never looked up again; callers hold the PortAudio lock.
struct JackPrinters {
  QuietLibraries::JackPrinter* error = nullptr;
  QuietLibraries::JackPrinter* info = nullptr;
};

JackPrinters FindJackPrinters(bool loadIfConfigured) {
  static JackPrinters found;
  static bool held = false;
  if (held) {
    return found;
  }
  void* jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD);
  if (jack == nullptr && loadIfConfigured && AlsaConfigurationUsesJack()) {
    jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_LOCAL);
  }
  if (jack != nullptr) {
    held = true;
    found.error = static_cast<QuietLibraries::JackPrinter*>(
        dlsym(jack, "jack_error_callback"));
    found.info = static_cast<QuietLibraries::JackPrinter*>(
        dlsym(jack, "jack_info_callback"));
  }
  return found;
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
  const JackPrinters jack = FindJackPrinters(true);
  Swap(jack.error, &previousJackError_);
  Swap(jack.info, &previousJackInfo_);
}

QuietLibraries::~QuietLibraries() {
  const JackPrinters jack = FindJackPrinters(false);
  Restore(jack.error, previousJackError_);
  Restore(jack.info, previousJackInfo_);
  snd_lib_error_set_local(
      reinterpret_cast<snd_local_error_handler_t>(previousAlsa_));
}
