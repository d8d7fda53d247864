#include "WirevaleClock.h"

class INetModule;

// The network module arrives with the network library; until then there is
// nothing to hand out.
extern "C" WIREVALE_API INetModule* CreateNetModule() { return nullptr; }
