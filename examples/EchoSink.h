// SPDX-License-Identifier: MIT
// EchoSink: the callbacks of a host that echoes everything back to the peer
// that sent it: every single packet as a single packet (acknowledged when the
// peer asked for an acknowledgement), every stream as a stream.
//
// Threading: the module calls OnSessionOpen, OnSessionStreamRead and
// OnSessionPacketRead on the receive thread of the session's port, the other
// three on the session's send thread; they may overlap. This sink keeps no
// state, so it needs no lock.
#ifndef DGRAMFLOW_EXAMPLES_ECHOSINK_H_
#define DGRAMFLOW_EXAMPLES_ECHOSINK_H_

#include <cstring>
#include <vector>

#include "DgramFlow.h"

class EchoSink : public IUDPModuleSink {
 public:
  void OnSessionOpen(IUDPSession* s, UDPPacketBuffer* p) override {
    s->CreateSendQueue();  // nothing can be sent on s before this
    OnSessionPacketRead(s, p);
  }
  void OnSessionPacketRead(IUDPSession* s, UDPPacketBuffer* p) override {
    const uint32_t len = GetPayloadLength(p);
    SendPacketBuffer* out = s->AllocPacketBuffer(GetPacketCmd(p), IM_HEAD_SIZE + len, IsAckWanted(p));
    if (out != nullptr) {
      std::memcpy(GetPayload(out), GetPayload(p), len);
      s->SendPacket(out);  // the module owns `out` from here on
    }
    s->FreeUDPPacket(p);
  }
  void OnSessionStreamRead(IUDPSession* s, UDPPacketBuffer* first, uint32_t, uint32_t) override {
    std::vector<char> message;
    const uint16_t cmd = GetPacketCmd(first);
    for (UDPPacketBuffer* p = first; p != nullptr;) {
      UDPPacketBuffer* next = p->pNext;  // read the link before giving the buffer back
      message.insert(message.end(), GetPayload(p), GetPayload(p) + GetPayloadLength(p));
      s->FreeUDPPacket(p);
      p = next;
    }
    s->PushMultipleBuffer(s->NextStreamID(), cmd, message.data(), uint32_t(message.size()), 1);
  }
  void OnSessionStreamEvent(IUDPSession*, uint32_t, int32_t) override {}
  void OnSessionTimeOut(IUDPSession* s) override { s->Close(); }  // the peer went silent
  void OnSessionPacketTimeOut(IUDPSession*, uint32_t) override {}
};

#endif  // DGRAMFLOW_EXAMPLES_ECHOSINK_H_
