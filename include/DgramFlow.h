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

/*
 * The fast-recovery mode of streams, off by default. By default a stream's
 * waits are fixed: the module resends an unanswered key packet or missing
 * data every 3000 ms (five times, then the push fails with -2), waits up to
 * 6000 ms for late answers to resent key packets before the next segment,
 * and takes a peer's copy of a segment's key packet for a resend from
 * 500 ms after that segment closed, which peers rely on (they resend key
 * packets no sooner than every 1000 ms). On a lossy link a stream then
 * takes seconds.
 *
 * In the fast-recovery mode every one of these waits follows the session's
 * measured round trip: resends after twice the round trip plus 5 ms (at
 * least 5 ms, doubling up to 1000 ms while nothing comes back; a segment
 * still gives up only 15 s after it first went out), late answers waited
 * for four round trips plus 50 ms, and a peer's copy of a key packet taken
 * for a resend from one and a half round trips plus 2 ms after its
 * segment closed (a copy sooner than that is taken for a duplicate and not
 * answered). Nothing changes on the wire. Turn it on only when the peers
 * know it: the peer library's ClientConfig::bFastRecovery, which makes the
 * peer resend on its round trip too and never close two consecutive
 * segments with identical key packets. A peer with the fixed timing still
 * works with a module in the mode while its streams' consecutive key
 * packets differ.
 *
 * Read when the module starts: set it before Start. Any thread.
 */
extern "C" DGRAMFLOW_API void DgramFlowSetFastRecovery(int32_t bOn);
extern "C" DGRAMFLOW_API int32_t DgramFlowGetFastRecovery(void);

/* The version of the library loaded at run time, "major.minor.patch": the
 * DGRAMFLOW_VERSION it was built with, which may differ from the one the host
 * was compiled against (the ABI is the same within a SONAME). A string of the
 * library's that lives as long as the process; any thread. */
extern "C" DGRAMFLOW_API const char* DgramFlowGetVersion(void);

/*
 * The address share keeps one source address from taking a port's whole
 * session table: once three quarters of the module's sessions are live, an
 * address that holds 1/N of a port's share of the sessions (at least 4)
 * gets no further session on that port, established or half-open, until
 * the table has room again. Below three quarters nothing limits an
 * address. A host behind a balancer or a NAT that brings every session
 * from one address turns it off with 0. Read when the module starts: set
 * it before Start. Thread-safety: any thread.
 */
#define DGRAMFLOW_DEFAULT_ADDRESS_SHARE 8

/* N of the next Start (0: no address share). */
extern "C" DGRAMFLOW_API void DgramFlowSetAddressShare(uint32_t uDivisor);
extern "C" DGRAMFLOW_API uint32_t DgramFlowGetAddressShare(void);

/*
 * What the running module refused, replaced and dropped, summed over its
 * ports since Start (all 0 while it is not started). Create requests are
 * refused without an answer; a peer resends them.
 *
 * A datagram is matched to its session by its source address, and its
 * session id must then be the session's: one with another id is dropped
 * and counted. A session whose address keeps sending wrong ids (16 in a
 * row; then one every 10 s keeps it) goes on guard: it takes single
 * packets, single acknowledgements and keep-alives as always, and holds
 * back stream packets and stream acknowledgements (both ends send those
 * again) until the wrong ids stop. See docs/security.md.
 */
typedef struct DgramFlowCounters {
  uint64_t uCreateRefusedFull;  /* the table was full, and no half-open session old enough to displace */
  uint64_t uCreateRefusedShare; /* the address held its share (of sessions, or on a full table of
                                   half-open sessions) */
  uint64_t uDisplaced;          /* half-open sessions whose place a create request took */
  uint64_t uRestartProbes;      /* established sessions probed for a create request from their address */
  uint64_t uRestarts;           /* of them, ended for the new peer: their own did not answer */
  uint64_t uWrongSessionIDs;    /* datagrams dropped for a wrong session id */
  uint64_t uGuardsRaised;       /* times a session went on guard (once for a run of guesses) */
  uint64_t uGuardHeldBack;      /* datagrams held back by sessions on guard */
} DgramFlowCounters;

/* Fills the first uSize bytes of *pCounters (sizeof(DgramFlowCounters),
 * or less for an older layout). 1 when the module serves a port, 0 when
 * not (the counters are then 0). Any thread, as the module's own counters,
 * but not while CreateUDPModule or Release runs. */
extern "C" DGRAMFLOW_API int32_t DgramFlowGetCounters(DgramFlowCounters* pCounters, uint32_t uSize);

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
