#include <napi.h>

#include "vantelo.h"

namespace {

Napi::Object Init(Napi::Env env, Napi::Object exports) {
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
