/*
 * DgramFlow: the library's only export.
 *
 * CreateUDPModule returns the process-wide module object. Pass a network
 * module of your own, or null to let the module create (and own) one from the
 * Wirevale network library.
 */
#ifndef DGRAMFLOW_H_
#define DGRAMFLOW_H_

#include "DgramFlowExport.h"
#include "IUDPModule.h"

class INetModule;

#define DGRAMFLOW_VERSION "0.1.0"

extern "C" DGRAMFLOW_API IUDPModule* CreateUDPModule(INetModule* pNetModule);

#endif /* DGRAMFLOW_H_ */
