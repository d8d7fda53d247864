// SPDX-License-Identifier: MIT
// The host program's few OS services: loading and unloading the module's
// shared library the way a server application does, and the directory of
// the running program. POSIX in posix/, Win32 in win32/.
//
// Thread-safety: load and unload from the case's own thread; the rest from
// any thread.
#ifndef DGRAMFLOW_TESTS_HOST_HOSTOS_H_
#define DGRAMFLOW_TESTS_HOST_HOSTOS_H_

#include <string>

namespace hostos {

// Loads the DgramFlow library (on POSIX by its path in the build tree, on
// Windows DgramFlow.dll from the program's directory). Null on failure, with
// the reason in *pError.
void* LoadModuleLibrary(std::string* pError);
// A symbol of the library or of a library it loaded with it (the network
// library's clock functions); null when there is none.
void* FindSymbol(void* pLibrary, const char* pName);
// Unloads the library. True when neither the module's library nor the
// network library is left in the process afterwards.
bool UnloadModuleLibrary(void* pLibrary);
// The directory of the running program, with a trailing separator.
std::string ExecutableDir();
// Sets (or, with null, removes) an environment variable of the process, as
// the library reads it when it is loaded.
void SetEnvironment(const char* pName, const char* pValue);

// Fails as a host's C++ throw fails inside a callback. On POSIX it is a C++
// throw. On Windows the library's hosts are built with Microsoft's compiler,
// whose throw raises a structured exception (code 0xE06D7363): that is what
// is raised. A throw of this program itself could not leave through the DLL
// at all: each binary carries its own static unwinder, blind to the other's
// frames, and the runtime would end the process.
[[noreturn]] void ThrowAsAHost();

}  // namespace hostos

#endif  // DGRAMFLOW_TESTS_HOST_HOSTOS_H_
