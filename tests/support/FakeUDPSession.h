// SPDX-License-Identifier: MIT
// FakeUDPSession: a session as the send path sees it (only through
// IUDPSession*): an id and a count of Close calls, and nothing else the
// send path calls. Header-only
// and free of test-framework includes, so benchmarks can use it too.
#ifndef DGRAMFLOW_TESTS_SUPPORT_FAKEUDPSESSION_H_
#define DGRAMFLOW_TESTS_SUPPORT_FAKEUDPSESSION_H_

#include <cstdint>

#include "IUDPSession.h"

namespace sendtest {

class FakeUDPSession : public IUDPSession {
 public:
  explicit FakeUDPSession(uint32_t uSessionID) : m_uSessionID(uSessionID) {}
  void SetUserData(void* pUserData) override { m_pUserData = pUserData; }
  void* GetUserData() override { return m_pUserData; }
  void Close() override { ++m_nCloses; }
  int32_t CreateSendQueue() override { return 0; }
  uint32_t GetSessionID() override { return m_uSessionID; }
  uint32_t GetLocalPort() override { return 0; }
  void FreeUDPPacket(UDPPacketBuffer*) override {}
  uint32_t GetPeerIP() override { return 0; }
  uint32_t GetPeerPort() override { return 0; }
  uint32_t NextStreamID() override { return 0; }
  int32_t PushMultipleBuffer(uint32_t, uint16_t, const void*, uint32_t, int32_t) override { return 0; }
  int32_t PushMultipleBuffer(uint32_t, uint16_t, const void*, uint32_t, const void*, uint32_t, int32_t) override {
    return 0;
  }
  SendPacketBuffer* AllocPacketBuffer(uint16_t, uint32_t, int32_t) override { return nullptr; }
  int32_t SendPacket(SendPacketBuffer*) override { return 0; }
  void Reset(uint32_t uSessionID) override { m_uSessionID = uSessionID; }

  int m_nCloses = 0;

 private:
  uint32_t m_uSessionID;
  void* m_pUserData = nullptr;
};

}  // namespace sendtest

#endif  // DGRAMFLOW_TESTS_SUPPORT_FAKEUDPSESSION_H_
