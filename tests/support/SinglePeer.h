// SPDX-License-Identifier: MIT
// SinglePeer: a reference receiver for the module's single packets, as a
// peer takes them: each session's packets pass a sequence window that
// starts at the number the module's numbering starts with; a new number is
// delivered, and a packet that asks for it is acknowledged when its number
// is new or repeated (not when it is outside the window). It records, per
// session, how often each payload was delivered (the tests put a message
// number in the first four payload bytes) and which message came with each
// number.
//
// Header-only and free of test-framework includes.
// Not thread-safe: one caller at a time.
#ifndef DGRAMFLOW_TESTS_SUPPORT_SINGLEPEER_H_
#define DGRAMFLOW_TESTS_SUPPORT_SINGLEPEER_H_

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "protocol/IMHead.h"
#include "protocol/SequenceWindow.h"
#include "tests/support/StreamLink.h"

namespace sendtest {

class SinglePeer : public LinkPeer {
 public:
  // The module numbers the session's acknowledged packets from uFirstSeq.
  void AddSession(uint32_t uSessionID, uint32_t uFirstSeq) { m_Windows[uSessionID].Reset(uFirstSeq); }

  void OnDatagram(const uint8_t* pData, uint32_t uLen, uint64_t, std::vector<IMHead>* pAnswers) override {
    if (uLen < IM_HEAD_SIZE + 4) return;
    const IMHead h = LoadHead(pData);
    if (h.cCmdType != IM_TYPE_SINGLE || h.uStreamID != 0 || h.usCmd == IM_CMD_ACK || h.usCmd == IM_CMD_KEEPALIVE)
      return;
    auto window = m_Windows.find(h.uSessionID);
    if (window == m_Windows.end()) return;
    uint32_t message;
    std::memcpy(&message, pData + IM_HEAD_SIZE, sizeof message);
    // The module's unacknowledged packets carry no number; they are
    // delivered as they come.
    const uint32_t r = h.ucFlags == 0 ? static_cast<uint32_t>(SEQ_NEW) : window->second.Check(h.uSeq);
    if (r == SEQ_NEW) ++m_Delivered[h.uSessionID][message];
    if (h.ucFlags != 0) m_Numbered[h.uSessionID][h.uSeq] = message;
    if (r == SEQ_OUTSIDE) ++m_uOutside;
    if (r == SEQ_OUTSIDE || h.ucFlags == 0) return;
    IMHead a;
    a.uSessionID = h.uSessionID;
    a.usCmd = IM_CMD_ACK;
    a.ucFlags = 0;
    a.cCmdType = IM_TYPE_SINGLE;
    a.uSeq = h.uSeq;
    a.uStreamID = 0;
    pAnswers->push_back(a);
  }

  // How often message uMessage of a session was delivered.
  int Deliveries(uint32_t uSessionID, uint32_t uMessage) const {
    auto s = m_Delivered.find(uSessionID);
    if (s == m_Delivered.end()) return 0;
    auto m = s->second.find(uMessage);
    return m == s->second.end() ? 0 : m->second;
  }
  // The message that came with number uSeq (an acknowledged packet that
  // reached the peer); -1 when none did.
  int64_t MessageOf(uint32_t uSessionID, uint32_t uSeq) const {
    auto s = m_Numbered.find(uSessionID);
    if (s == m_Numbered.end()) return -1;
    auto m = s->second.find(uSeq);
    return m == s->second.end() ? -1 : m->second;
  }
  // Acknowledged packets dropped for being outside the window.
  uint32_t Outside() const { return m_uOutside; }

 private:
  std::map<uint32_t, CSequenceWindow> m_Windows;
  std::map<uint32_t, std::map<uint32_t, int>> m_Delivered;
  std::map<uint32_t, std::map<uint32_t, uint32_t>> m_Numbered;  // session -> number -> message
  uint32_t m_uOutside = 0;
};

}  // namespace sendtest

#endif  // DGRAMFLOW_TESTS_SUPPORT_SINGLEPEER_H_
