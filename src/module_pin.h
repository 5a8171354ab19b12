#ifndef VANTELO_MODULE_PIN_H_
#define VANTELO_MODULE_PIN_H_

// Node.js unloads an addon when the last worker environment that loaded it
// goes away. Threads of the addon's own (stream closers, PortAudio's device
// probes) can outlive that environment, so the first call keeps this shared
// object loaded for the life of the process. Each platform has its own source
// file (module_pin.cc, module_pin_windows.cc).
void KeepModuleLoaded();

#endif  // VANTELO_MODULE_PIN_H_
