/*
 * Reads PortAudio's ALSA stream record through the untyped pointer that Of stores, casting it back
 * at each call, so Read and EndError see the record's current values rather than a snapshot taken
 * at opening.
 */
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

HostHealth::Counts HostHealth::Read() const {
  // A default-constructed HostHealth holds null, which must not reach the dereferences below.
  if (!Known()) {
    return {};
  }
  return {true, Record(record_)->inputOverruns, Record(record_)->inputFramesLost};
}

PaError HostHealth::EndError() const {
  return Known() ? Record(record_)->callbackError : paNoError;
}

#else
// A system PortAudio has no such record.

HostHealth HostHealth::Of(PaStream* /*stream*/) { return {}; }

HostHealth::Counts HostHealth::Read() const { return {}; }

PaError HostHealth::EndError() const { return paNoError; }

#endif
