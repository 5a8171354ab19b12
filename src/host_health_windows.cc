#include "host_health.h"

// PortAudio's Windows host API keeps no record beyond the status flags of its
// callbacks.
HostHealth HostHealth::Of(PaStream* /*stream*/) { return {}; }

uint64_t HostHealth::Overruns() const { return 0; }

uint64_t HostHealth::FramesLost() const { return 0; }

PaError HostHealth::EndError() const { return paNoError; }
