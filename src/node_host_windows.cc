// The Node-API functions are imported from "node.exe", the name the import
// library gives them, but the executable that loads the addon may be called
// anything: electron.exe, or a renamed or embedding host that exports
// Node-API itself. The build delay-loads those imports, and this hook hands
// the delay-load helper the process's own executable when it is about to
// load "node.exe", so each function resolves in whichever host loaded us (as
// node-gyp's win_delay_load_hook does for its builds).
#include <windows.h>

#include <delayimp.h>
#include <string.h>

namespace {

FARPROC WINAPI LoadFromHost(unsigned event, PDelayLoadInfo info) {
  if (event != dliNotePreLoadLibrary || _stricmp(info->szDll, "node.exe") != 0) {
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

}  // namespace

// The helper reads this hook before it loads a delay-loaded library; the
// declaration in delayimp.h gives it C linkage.
PfnDliHook __pfnDliNotifyHook2 = LoadFromHost;
