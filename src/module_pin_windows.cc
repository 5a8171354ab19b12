/*
 * Pins the module that contains KeepModuleLoaded, on the first call only.
 */
#include "module_pin.h"

#include <windows.h>

void KeepModuleLoaded() {
  static const bool pinned = [] {
    HMODULE self = nullptr;  // NOLINT(misc-const-correctness): written by the call
    // With FROM_ADDRESS the name parameter takes an address inside the module, hence the cast.
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&KeepModuleLoaded),
                              &self) != 0;
  }();
  (void)pinned;
}
