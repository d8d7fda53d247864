// The session's reception of streams from its peer.
#include "recv/UDPSession.h"

// Streams from peers are not received yet: their packets are dropped.
void CUDPSession::OnStreamPacket(const char*, const IMHead&, uint32_t) {}
void CUDPSession::ClearTimeOutDgramFlow(uint32_t) {}
void CUDPSession::ClearTimeOutEndStream(uint32_t) {}
