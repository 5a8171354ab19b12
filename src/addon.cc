#include <napi.h>

#include "module_pin.h"
#include "vantelo.h"

#ifdef VANTELO_OWN_PORTAUDIO
// Part of PortAudio's internal API (pa_debugprint.h), reachable in our static
// build only.
extern "C" void PaUtil_SetDebugPrintFunction(void (*printer)(const char*));
#endif

namespace {

#ifdef VANTELO_OWN_PORTAUDIO
void IgnorePortAudio(const char* /*message*/) {}
#endif

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  // Streams are closed, and devices probed, on threads that can outlive the
  // environment that started them.
  KeepModuleLoaded();
#ifdef VANTELO_OWN_PORTAUDIO
  // PortAudio prints its failed checks ("Expression '...' failed") to stderr,
  // from any thread; the module reports errors by exception and prints nothing.
  // (A function-local static rather than std::call_once, which would make the
  // addon need the dynamic loader's TLS support.)
  static const bool quiet = [] {
    PaUtil_SetDebugPrintFunction(IgnorePortAudio);
    return true;
  }();
  (void)quiet;
#endif
  return Vantelo::Init(env, exports);
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() {
  return NAPI_VERSION;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env,
                                                      napi_value exports) {
  return Napi::RegisterModule(env, exports, Init);
}

}  // extern "C"
