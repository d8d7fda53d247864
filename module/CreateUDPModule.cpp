#include "DgramFlow.h"

// The module object arrives with the module subsystem; until then there is
// nothing to hand out.
extern "C" DGRAMFLOW_API IUDPModule* CreateUDPModule(INetModule* /*pNetModule*/) { return nullptr; }
