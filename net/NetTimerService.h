// SPDX-License-Identifier: MIT
// CNetTimerService: Wirevale's INetTimerService - periodic callbacks on one
// thread of its own, started by the first Register.
//
// Ownership: the user's from GetTimerService to Release. Threads: Register,
// Unregister and Release from any thread, timer callbacks included; OnTimer
// runs only on the service's thread, one call at a time. m_mu guards the
// registrations, the call in flight and the stop flag.
#ifndef WIREVALE_NET_NETTIMERSERVICE_H_
#define WIREVALE_NET_NETTIMERSERVICE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "NetInterfaces.h"
#include "platform/Port.h"

class CNetTimerService final : public INetTimerService {
 public:
  CNetTimerService();

  int32_t Register(INetTimerSink* pSink, uint32_t uInterval) override;
  int32_t Unregister(INetTimerSink* pSink) override;
  void Release() override;

 private:
  struct Entry {
    INetTimerSink* pSink;
    uint32_t uInterval;  // module milliseconds
    uint64_t uDue;       // real microseconds (NetNowMicros) of the next call
  };

  ~CNetTimerService();
  static void ThreadMain(void* pArg);
  // The thread's loop; true when Release ran inside a callback and the
  // thread must free the service.
  bool Run();
  Entry* Find(INetTimerSink* pSink);

  std::mutex m_mu;
  std::condition_variable m_cvWake;  // registrations changed or stop
  std::condition_variable m_cvDone;  // the call in flight ended
  std::vector<Entry> m_Entries;
  INetTimerSink* m_pInFlight;
  bool m_bStop;
  bool m_bFreeOnExit;
  port::Thread* m_pThread;
};

#endif  // WIREVALE_NET_NETTIMERSERVICE_H_
