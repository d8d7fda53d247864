// SPDX-License-Identifier: MIT
// Load and unload hooks of the shared library. Only the shared library is
// built with this file; the static library used by tests is not.
//
// Priority 101 runs the load hook before any other constructor of this
// library and the unload hook after every destructor of its static objects
// (those run from __cxa_finalize before the .fini_array hooks).
#include "module/EntryPoint.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) OnProcessAttach();
  else if (reason == DLL_PROCESS_DETACH) OnProcessDetach();
  return TRUE;
}
#else
__attribute__((constructor(101))) static void LibraryLoad() { OnProcessAttach(); }
__attribute__((destructor(101))) static void LibraryUnload() { OnProcessDetach(); }
#endif
