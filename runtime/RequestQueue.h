// SPDX-License-Identifier: MIT
// CRequestQueue: a byte ring of variable-length records, many posters and one
// consumer. Posters copy a record in with Push; the consumer copies a batch of
// the oldest records into an area of its own with Pop. A full ring refuses a
// record: the poster decides whether to wait and retry (while IsOpen) or drop.
//
// A record in the ring is a 32-bit length word (payload length + 4) followed
// by the payload, unaligned, wrapping from the ring's end to its start. A
// length word is never split: it may run up to 3 bytes into the 32 spare
// bytes after the ring, and when 4 bytes or fewer are left before the end the
// payload starts at the ring's start. A payload may be split at the end.
//
// A record whose payload is larger than the consumer's area can never be
// popped and blocks every record behind it: posters keep records small (the
// send threads' records are at most 32 bytes, their area 32 KiB).
//
// If the ring cannot be allocated the queue holds nothing: Push refuses every
// record that is not empty and Pop returns 0.
//
// Thread-safety: Push from any number of threads at once; Pop from one
// consumer thread at a time; Close and IsOpen from any thread. Every change of
// the ring is made under m_csLock; records come out in the order in which
// their pushes took the lock. m_lOpen changes only by interlocked exchange.
#ifndef DGRAMFLOW_RUNTIME_REQUESTQUEUE_H_
#define DGRAMFLOW_RUNTIME_REQUESTQUEUE_H_

#include <atomic>
#include <cstdint>

#include "platform/Port.h"

// Describes a record or an area: a byte count and where the bytes are.
struct RequestBuf {
  uint32_t uLen;
  void* pData;
};

class CRequestQueue {
 public:
  enum { kSpareBytes = 32 };

  // A ring of uCapacity bytes (the send threads use 1 MiB), open and empty.
  explicit CRequestQueue(uint32_t uCapacity);
  virtual ~CRequestQueue();

  // Copies rec's payload in. True when stored (or empty: nothing is stored),
  // false when the ring has no room; the queue is then unchanged.
  bool Push(const RequestBuf& rec);
  // Copies the oldest records, in order, one after another into area (at most
  // area.uLen bytes in all) and describes each in pOut[i] (payload length and
  // place in area). Returns the count popped, 0 to uMax; stops before a record
  // that does not fit into what is left of the area.
  uint32_t Pop(const RequestBuf& area, RequestBuf* pOut, uint32_t uMax);

  // Posters waiting for room give up once the queue is closed. Push itself
  // does not look at the flag.
  void Close() { port::AtomicExchange(&m_lOpen, 0); }
  bool IsOpen() const { return port::AtomicLoad(&m_lOpen) != 0; }

  // While the ring is empty (an empty ring starts again at its beginning):
  // lets the system take back its whole pages beyond the first uKeep bytes,
  // which a backlog touched; the addresses stay valid. True when it was
  // empty. The consumer calls it off its per-record path.
  bool DiscardIdlePages(uint32_t uKeep);

  // Snapshots under the lock, for diagnostics and tests.
  uint32_t GetCount();
  uint32_t GetUsed();
  uint32_t GetFree();

 protected:
  char* m_pBuffer;  // capacity bytes + kSpareBytes; null when allocation failed
  char* m_pEnd;     // m_pBuffer + capacity
  char* m_pRead;    // next record's length word; m_pEnd means the ring's start
  char* m_pWrite;   // where the next record goes
  uint32_t m_uFree;  // capacity minus the stored records' sizes
  // Sizes of the stored records (length word included). Changed under the
  // lock; atomic only so that Pop may test it for zero without the lock.
  std::atomic<uint32_t> m_uUsed;
  uint32_t m_uCount;  // stored records
  volatile int32_t m_lOpen;  // 1 from creation until Close
  port::CCriticalSection m_csLock;

 private:
  CRequestQueue(const CRequestQueue&) = delete;
  CRequestQueue& operator=(const CRequestQueue&) = delete;
};

#endif  // DGRAMFLOW_RUNTIME_REQUESTQUEUE_H_
