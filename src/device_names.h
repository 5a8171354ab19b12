#ifndef VANTELO_DEVICE_NAMES_H_
#define VANTELO_DEVICE_NAMES_H_

#include <portaudio.h>

#include <memory>
#include <string>

// How a device is named beyond its PortAudio index, which shifts as devices
// come and go. Each platform has its own source file (device_names.cc for
// ALSA, device_names_windows.cc), so this header names no host API's types.
// Callers hold the PortAudio lock.

// A name for the device that stays the same as long as it is plugged in, and
// across restarts. On ALSA it is the PCM name that opens the device
// ("default", "pulse", "hw:CARD=Device,DEV=0"); on Windows the host API's name
// and the device's ("MME: Microphone (USB Audio)").
std::string DeviceId(PaDeviceIndex index, const PaDeviceInfo& info);

// What opens a device by a name of the host API's own that the device list
// need not hold (any ALSA PCM of the configuration, such as "plughw:CARD=x"
// or "dsnoop:0"): the host API's stream information, to be passed with
// paUseHostApiSpecificDeviceSpecification, or null when `name` is no such
// name. It holds its own copy of the name.
using HostStreamInfo = std::unique_ptr<void, void (*)(void*)>;
HostStreamInfo StreamInfoForName(const std::string& name);

#endif  // VANTELO_DEVICE_NAMES_H_
