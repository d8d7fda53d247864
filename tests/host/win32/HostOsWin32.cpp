// SPDX-License-Identifier: MIT
#include <windows.h>

#include "host/HostOs.h"

namespace hostos {

namespace {
const char kModuleLibrary[] = "DgramFlow.dll";
const char kNetworkLibrary[] = "Wirevale.dll";
}  // namespace

void* LoadModuleLibrary(std::string* pError) {
  HMODULE library = LoadLibraryA(kModuleLibrary);
  if (library == nullptr && pError != nullptr) *pError = "LoadLibraryA error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(library);
}

void* FindSymbol(void* pLibrary, const char* pName) {
  if (pLibrary == nullptr) return nullptr;
  FARPROC symbol = GetProcAddress(static_cast<HMODULE>(pLibrary), pName);
  if (symbol == nullptr) {
    // The network library came in as the module's import.
    HMODULE network = GetModuleHandleA(kNetworkLibrary);
    if (network != nullptr) symbol = GetProcAddress(network, pName);
  }
  return reinterpret_cast<void*>(symbol);
}

bool UnloadModuleLibrary(void* pLibrary) {
  if (pLibrary == nullptr || !FreeLibrary(static_cast<HMODULE>(pLibrary))) return false;
  return GetModuleHandleA(kModuleLibrary) == nullptr && GetModuleHandleA(kNetworkLibrary) == nullptr;
}

std::string ExecutableDir() {
  char path[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n >= sizeof path) return ".\\";
  std::string dir(path, n);
  return dir.substr(0, dir.find_last_of("\\/") + 1);
}

void SetEnvironment(const char* pName, const char* pValue) { SetEnvironmentVariableA(pName, pValue); }

void ThrowAsAHost() {
  // What _CxxThrowException raises on x86: the magic number, then the thrown
  // object and its type description (none here).
  const ULONG_PTR args[3] = {0x19930520, 0, 0};
  RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 3, args);
  for (;;) {
  }
}

}  // namespace hostos
