// SPDX-License-Identifier: MIT
// The network library's export.
#include <new>

#include "NetInterfaces.h"
#include "net/NetModule.h"

extern "C" WIREVALE_API INetModule* CreateNetModule() { return new (std::nothrow) CNetModule; }
