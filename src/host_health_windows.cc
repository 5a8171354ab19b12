#include "host_health.h"

// PortAudio's Windows host API keeps no record beyond the status flags of its
// callbacks.
HostHealth HostHealth::Of(PaStream* /*stream*/) { return {}; }

HostHealth::Counts HostHealth::Read() const { return {}; }

PaError HostHealth::EndError() const { return paNoError; }
