#include "host_health.h"

#ifdef VANTELO_OWN_PORTAUDIO
#include <pa_linux_alsa.h>

namespace {

const PaAlsaStreamHealth* Record(const void* record) {
  return static_cast<const PaAlsaStreamHealth*>(record);
}

}  // namespace

HostHealth HostHealth::Of(PaStream* stream) {
  return HostHealth(PaAlsa_GetStreamHealth(stream));
}

uint64_t HostHealth::Overruns() const {
  return Known() ? Record(record_)->inputOverruns : 0;
}

uint64_t HostHealth::FramesLost() const {
  return Known() ? Record(record_)->inputFramesLost : 0;
}

PaError HostHealth::EndError() const {
  return Known() ? Record(record_)->callbackError : paNoError;
}

#else
// A system PortAudio has no such record.

HostHealth HostHealth::Of(PaStream* /*stream*/) { return {}; }

uint64_t HostHealth::Overruns() const { return 0; }

uint64_t HostHealth::FramesLost() const { return 0; }

PaError HostHealth::EndError() const { return paNoError; }

#endif
