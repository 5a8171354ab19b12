#include "quiet_libraries.h"

// PortAudio's Windows host API prints nothing on its own, and neither ALSA
// nor JACK is part of the process: nothing to silence.
QuietLibraries::QuietLibraries() {}

QuietLibraries::~QuietLibraries() {}
