// SPDX-License-Identifier: MIT
#include "host/HostOs.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#ifndef DGF_HOST_LIBRARY
#error "DGF_HOST_LIBRARY names the module's shared library"
#endif

namespace hostos {

namespace {
const char kNetworkLibrary[] = "libWirevale.so";
}  // namespace

void* LoadModuleLibrary(std::string* pError) {
  void* library = dlopen(DGF_HOST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && pError != nullptr) *pError = dlerror();
  return library;
}

void* FindSymbol(void* pLibrary, const char* pName) {
  // A handle's lookup covers the library and the libraries it needs.
  return pLibrary == nullptr ? nullptr : dlsym(pLibrary, pName);
}

bool UnloadModuleLibrary(void* pLibrary) {
  if (pLibrary == nullptr || dlclose(pLibrary) != 0) return false;
  // RTLD_NOLOAD maps nothing: it gives a handle only if the library is still loaded. That handle
  // is a new reference, so the dlclose calls below give it back.
  void* module = dlopen(DGF_HOST_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  void* network = dlopen(kNetworkLibrary, RTLD_NOW | RTLD_NOLOAD);
  const bool gone = module == nullptr && network == nullptr;
  if (module != nullptr) dlclose(module);
  if (network != nullptr) dlclose(network);
  return gone;
}

std::string ExecutableDir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  // readlink cuts a long path silently, so a completely filled buffer counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return "./";
  std::string dir(path, static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/') + 1);
}

void SetEnvironment(const char* pName, const char* pValue) {
  if (pValue == nullptr)
    unsetenv(pName);
  else
    setenv(pName, pValue, 1);
}

void ThrowAsAHost() { throw std::runtime_error("the host fails"); }

}  // namespace hostos
