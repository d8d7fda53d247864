/*
 * DgramFlow: the library's only export.
 *
 * CreateUDPModule returns the process-wide module object. Pass a network
 * module of your own, or null to let the module create (and own) one from the
 * Wirevale network library.
 *
 * The headers a host needs are all reached from here: IUDPModule.h and
 * IUDPSession.h (the interfaces), UDPPacketBuffers.h (the packet buffers)
 * and PacketHeader.h (the datagram header inside them).
 */
#ifndef DGRAMFLOW_H_
#define DGRAMFLOW_H_

#include "DgramFlowExport.h"
#include "IUDPModule.h"
#include "PacketHeader.h"

class INetModule;

/* The library's version: the one place it is written (the build reads it
 * from here for the shared libraries' versions and the packages). */
#define DGRAMFLOW_VERSION_MAJOR 0
#define DGRAMFLOW_VERSION_MINOR 1
#define DGRAMFLOW_VERSION_PATCH 0
#define DGRAMFLOW_VERSION_STR_(x) #x
#define DGRAMFLOW_VERSION_STR(x) DGRAMFLOW_VERSION_STR_(x)
#define DGRAMFLOW_VERSION                                                        \
  DGRAMFLOW_VERSION_STR(DGRAMFLOW_VERSION_MAJOR) "." DGRAMFLOW_VERSION_STR( \
      DGRAMFLOW_VERSION_MINOR) "." DGRAMFLOW_VERSION_STR(DGRAMFLOW_VERSION_PATCH)

extern "C" DGRAMFLOW_API IUDPModule* CreateUDPModule(INetModule* pNetModule);

#endif /* DGRAMFLOW_H_ */
