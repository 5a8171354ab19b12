#include "device_names.h"

std::string DeviceId(PaDeviceIndex /*index*/, const PaDeviceInfo& info) {
  const PaHostApiInfo* hostApi = Pa_GetHostApiInfo(info.hostApi);
  std::string id = hostApi != nullptr && hostApi->name != nullptr
                       ? std::string(hostApi->name) + ": "
                       : std::string();
  return id + (info.name != nullptr ? info.name : "");
}

// Windows' host APIs open only the devices they list.
HostStreamInfo StreamInfoForName(const std::string& /*name*/) {
  return {nullptr, nullptr};
}
