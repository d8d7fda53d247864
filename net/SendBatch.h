// SPDX-License-Identifier: MIT
// CSendBatch: the datagrams that one thread hands to SendTo while it holds
// its sends, kept in order and sent together when the holding ends, with
// one system call per run of datagrams on the same socket where the system
// can (sendmmsg on Linux).
//
// A thread holds its sends
// - on a socket's receive thread, during each batch of callbacks (the OnRecv
//   calls for one receive system call, or one OnTimeOut), with a batch that
//   the socket owns (Adopt);
// - on any thread between WirevaleBeginSendBatch and WirevaleEndSendBatch
//   (NetInterfaces.h), with a batch taken from a process-wide free list and
//   given back at the end.
// Holdings nest: only the outermost End sends.
//
// A held datagram is copied in at once, so SendTo keeps its contract (the
// caller may reuse the bytes when it returns). The copies lie back to back,
// so a batch of small datagrams (acknowledgements) touches a few hundred
// bytes of its memory, not a slot's worth each. A datagram
// longer than a slot is not held: what the batch holds goes first, then that
// datagram directly, so the thread's datagrams keep their order. A full
// batch is sent before the next datagram is held. Sends of other threads are
// never held by this thread's batch.
//
// Each run of datagrams on one socket holds a reference to that socket until
// it is sent, so a socket released meanwhile stays valid for it.
//
// Thread-safety: a batch belongs to one thread at a time; the static
// functions act on the calling thread's holding; the free list has a lock.
#ifndef WIREVALE_NET_SENDBATCH_H_
#define WIREVALE_NET_SENDBATCH_H_

#include <cstdint>

class CNetSocket;

class CSendBatch {
 public:
  // Datagrams held at most, and the largest datagram that is held.
  static const uint32_t kSlots = 64;
  static const uint32_t kSlotBytes = 1472;

  // Starts (or nests) a holding on the calling thread. False when no batch
  // could be had (memory): the thread's sends then go out one by one.
  static bool Begin();
  // Ends one level of the calling thread's holding; the outermost level
  // sends what is held and gives a pooled batch back.
  static void End();
  // The batch that holds the calling thread's sends now, or null.
  static CSendBatch* Current();
  // Gives the calling thread a batch of its own for every later holding
  // (a receive thread); null takes it back. Only while nothing is held.
  static void Adopt(CSendBatch* pBatch);

  // Ends the holding of the calling thread when it goes out of scope, also
  // when an exception passes.
  class CScope {
   public:
    CScope() : m_bHeld(Begin()) {}
    ~CScope() {
      if (m_bHeld) End();
    }
    CScope(const CScope&) = delete;
    CScope& operator=(const CScope&) = delete;

   private:
    bool m_bHeld;
  };

  // Null when there is no memory for one.
  static CSendBatch* Create();
  static void Destroy(CSendBatch* pBatch);

  // Holds one datagram for pSocket (arguments already checked). False when
  // it is too long to hold: what the batch held has been sent, and the
  // caller sends this one itself.
  bool Hold(CNetSocket* pSocket, const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort);
  // Sends everything held, in order.
  void Flush();

 private:
  struct Slot {
    uint32_t uOffset;  // of its bytes in m_Bytes
    uint32_t uLen;
    uint32_t uIP;
    uint32_t uPort;
  };
  // Consecutive slots for one socket.
  struct Run {
    CNetSocket* pSocket;
    uint32_t uFirst;
    uint32_t uCount;
  };

  friend class CSendBatchPool;
  CSendBatch() = default;

  uint32_t m_uCount = 0;  // slots in use
  uint32_t m_uBytes = 0;  // of m_Bytes in use
  uint32_t m_uRuns = 0;   // runs in use
  CSendBatch* m_pNextFree = nullptr;
  Run m_Runs[kSlots];
  Slot m_Slots[kSlots];
  char m_Bytes[kSlots * kSlotBytes];  // the held datagrams, back to back
};

#endif  // WIREVALE_NET_SENDBATCH_H_
