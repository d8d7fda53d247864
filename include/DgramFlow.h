// SPDX-License-Identifier: MIT
/*
 * DgramFlow: the library's exports.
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

/*
 * The receive buffer budget bounds the memory that peers can make the module
 * hold: the 512-byte buffers of received datagrams, which the module keeps
 * for single packets until the host gives them back and for stream packets
 * until their stream is complete (or dropped, 65 s after its first packet).
 * Past the budget less a reserve of one eighth, stream packets find no
 * buffer and are neither stored nor acknowledged (their senders send them
 * again later); single packets may use the reserve, up to the budget itself.
 * The budget is split evenly between the ports, and read when the module
 * starts: set it before Start. 0 means no budget. Below 32 KiB per port it
 * is taken as 32 KiB per port. Each port's pool also sets one buffer per
 * session of its share aside when it starts, whatever the budget.
 *
 * Thread-safety: both functions may be called from any thread.
 */
#include <stdint.h>

/* The receive buffer budget of a module that does not set one, in MiB. */
#define DGRAMFLOW_DEFAULT_RECEIVE_BUDGET_MIB 64

/* The receive buffer budget of the next Start, in MiB (0: none). */
extern "C" DGRAMFLOW_API void DgramFlowSetReceiveBudget(uint32_t uMiB);
extern "C" DGRAMFLOW_API uint32_t DgramFlowGetReceiveBudget(void);

/* The version of the library loaded at run time, "major.minor.patch": the
 * DGRAMFLOW_VERSION it was built with, which may differ from the one the host
 * was compiled against (the ABI is the same within a SONAME). A string of the
 * library's that lives as long as the process; any thread. */
extern "C" DGRAMFLOW_API const char* DgramFlowGetVersion(void);

/*
 * The logs. The module writes two plain-text logs, DgramFlowLog/ and
 * DgramFlowMemory/ (a directory per month, a file per day), beside the
 * host's executable, unless the host names another directory for both:
 * with the environment variable DGRAMFLOW_LOG_DIR, read when the library is
 * loaded (so nothing is written beside the executable at all), or with
 * DgramFlowSetLogDirectory, which moves them from then on. The directory is
 * a path, made absolute against the current directory, and created if
 * missing (its parent must exist). A log that cannot be written loses its
 * lines; the module goes on without them.
 *
 * Thread-safety: call both from the thread that starts the module, not
 * while it runs.
 */

/* The directory of both logs from now on (null or "": beside the
 * executable); the opening banners are written there. 1 when they reached
 * their files; 0 when that directory cannot be written (the lines are lost
 * until another one is set) or when the module is started (refused:
 * nothing changes). */
extern "C" DGRAMFLOW_API int32_t DgramFlowSetLogDirectory(const char* pszDir);
/* Copies the directory of both logs (absolute, with a trailing separator;
 * "" when there is none) to pszBuf, cut to uCapacity characters with the
 * terminator. 1 when the logs are written there, 0 when they cannot be. */
extern "C" DGRAMFLOW_API int32_t DgramFlowGetLogDirectory(char* pszBuf, uint32_t uCapacity);

#endif /* DGRAMFLOW_H_ */
