#include "module_pin.h"

#include <dlfcn.h>

void KeepModuleLoaded() {
  static const bool pinned = [] {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&KeepModuleLoaded), &self) == 0 ||
        self.dli_fname == nullptr) {
      return false;
    }
    // Marks the loaded object as never to be unloaded; the handle this takes
    // is never given back either.
    return dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) !=
           nullptr;
  }();
  (void)pinned;
}
