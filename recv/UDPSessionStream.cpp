// SPDX-License-Identifier: MIT
// The session's reception of streams from its peer: up to 6 streams in
// progress, each in a read stream; every key packet answered with the mask
// of the data packets held, every resent data packet that is held with a
// slot acknowledgement; a complete stream handed to the host; finished
// stream ids remembered for about 120 s so that late packets only get the
// stream-held acknowledgement. All on the port's receive thread.
#include "IUDPModule.h"
#include "platform/Port.h"
#include "protocol/Datagram.h"
#include "protocol/FastRecovery.h"
#include "recv/UDPReadQueue.h"
#include "recv/UDPReadStream.h"
#include "recv/UDPSession.h"
#include "recv/UDPSessionTable.h"
#include "runtime/Guard.h"
#include "runtime/ModuleState.h"

void CUDPSession::SendMaskAck(const IMHead& head, uint32_t uMask) {
  char out[IM_HEAD_SIZE];
  BuildMaskAck(out, head.uSessionID, head.uStreamID, uMask);
  SendAnswer(out);
}

void CUDPSession::SendSlotAck(const IMHead& head) {
  char out[IM_HEAD_SIZE];
  BuildSlotAck(out, head.uSessionID, head.uStreamID, head.uSeq);
  SendAnswer(out);
}

void CUDPSession::SendStreamHeldAck(const IMHead& head, uint32_t uHeldValue) {
  char out[IM_HEAD_SIZE];
  BuildStreamHeldAck(out, head.uSessionID, head.uStreamID, uHeldValue);
  SendAnswer(out);
}

uint32_t CUDPSession::GetStreamCount() const { return m_pStreams == nullptr ? 0 : m_pStreams->m_uStreamCount; }

void CUDPSession::OnStreamPacket(const char* pData, const IMHead& head, uint32_t uLen) {
  if (CUDPSessionStreams* streams = m_pStreams) {
    uint32_t value = 0, endTick = 0;
    if (streams->m_FinishedStreams.Find(head.uStreamID, value, endTick)) {
      SendStreamHeldAck(head, value);
      return;
    }
    for (uint32_t i = 0; i < streams->m_uStreamCount; ++i) {
      if (streams->m_pReadStreams[i]->m_uStreamID == head.uStreamID) {
        AddStreamPacket(streams->m_pReadStreams[i], pData, head, uLen);
        return;
      }
    }
  }
  NewStream(pData, head, uLen);
}

void CUDPSession::NewStream(const char* pData, const IMHead& head, uint32_t uLen) {
  if (m_pStreams == nullptr) {
    m_pStreams = m_pSessionTable->FetchStreams();
    if (m_pStreams == nullptr) return;  // dropped, as without a read stream
    // Until its streams show one, the handshake bounds the round trip.
    if (m_usHandshakeMs < 1000) m_pStreams->m_uRoundTripMs = m_usHandshakeMs;
  }
  CUDPSessionStreams& streams = *m_pStreams;
  if (streams.m_uStreamCount >= kMaxStreams) return;
  CUDPReadStream* stream = m_pReadQueue->GetReadStreamPool().FetchObj();
  if (stream == nullptr) return;
  stream->Reset(m_pReadQueue, head.uStreamID);
  // The first packet is only stored: completeness is checked with the next.
  if (head.ucFlags & IM_FLAG_KEY)
    AnswerKeyPacket(stream, stream->AddKeyPacket(pData, uLen), head);
  else
    stream->AddUDPPacket(pData, uLen);  // not answered, even when resent
  streams.m_pReadStreams[streams.m_uStreamCount++] = stream;
}

void CUDPSession::AnswerKeyPacket(CUDPReadStream* pStream, uint32_t uResult, const IMHead& head) {
  // A key packet that could not be stored is not answered: the sender's
  // timer sends it again, and a mask now would tell it nothing true. Nor is
  // one held tentatively: if it is a late copy of the previous segment's,
  // any answer would reach the sender as an answer to its current segment.
  if (uResult == CUDPReadStream::KEY_NO_BUFFER || uResult == CUDPReadStream::KEY_TENTATIVE ||
      uResult == CUDPReadStream::KEY_LATE_COPY)
    return;
  SendMaskAck(head, uResult == CUDPReadStream::KEY_PREVIOUS ? pStream->LastSegmentMask() : pStream->m_uRecvMask);
}

void CUDPSession::AddStreamPacket(CUDPReadStream* pStream, const char* pData, const IMHead& head, uint32_t uLen) {
  const bool fast = m_pReadQueue->GetState()->m_bFastRecovery;
  if (head.ucFlags & IM_FLAG_KEY) {
    const uint32_t window =
        fast ? fastrecovery::RepeatKeyMs(m_pStreams->m_uRoundTripMs) : static_cast<uint32_t>(CUDPReadStream::kRepeatKeyMs);
    AnswerKeyPacket(pStream, pStream->AddKeyPacket(pData, uLen, window, fast), head);
  } else if (head.ucFlags & IM_FLAG_RESENT) {
    // Without the segment's key packet (or with one held only tentatively)
    // a resend is a late copy from a segment that has ended: answered, not
    // stored. Otherwise only a data packet that is held is acknowledged.
    if (!pStream->HasConfirmedKey()) {
      SendSlotAck(head);
      return;
    }
    const uint32_t r = pStream->AddUDPPacket(pData, uLen);
    if (r == CUDPReadStream::DATA_STORED || r == CUDPReadStream::DATA_HELD) SendSlotAck(head);
  } else {
    pStream->AddUDPPacket(pData, uLen);
  }
  // The stream's gaps so far: the session's round trip for the window.
  if (fast && pStream->m_uMinGap < m_pStreams->m_uRoundTripMs) m_pStreams->m_uRoundTripMs = pStream->m_uMinGap;
  if (!pStream->IsSegmentComplete()) return;
  if (pStream->KeyIsLastSegment())
    ProcessStreamEndEvent(pStream);
  else
    pStream->EndSegment();
}

void CUDPSession::ProcessStreamEndEvent(CUDPReadStream* pStream) {
  CUDPSessionStreams& streams = *m_pStreams;
  const uint32_t count = LoadHead(pStream->m_pKeyPacket->data).uSeq;
  streams.m_FinishedStreams.Add(pStream->m_uStreamID, kDeliveredFlag | count, port::GetTickCount());
  pStream->EndSegment();
  if (pStream->m_pFirstPacket != nullptr) {
    IUDPModuleSink* sink = m_pReadQueue->GetState()->m_pSink;
    // The buffers are the host's from the call on, failure or not.
    Guarded("CUDPSession::ProcessStreamEndEvent OnSessionStreamRead Exception", [&] {
      sink->OnSessionStreamRead(this, pStream->m_pFirstPacket, pStream->m_uPacketCount, pStream->m_uByteCount);
    });
  }
  for (uint32_t i = 0; i < streams.m_uStreamCount; ++i) {
    if (streams.m_pReadStreams[i] == pStream) {
      RemoveStream(i);
      break;
    }
  }
  m_pReadQueue->GetReadStreamPool().ReleaseObj(pStream);
}

void CUDPSession::RemoveStream(uint32_t uIndex) {
  CUDPSessionStreams& streams = *m_pStreams;
  streams.m_uStreamCount -= 1;
  streams.m_pReadStreams[uIndex] = streams.m_pReadStreams[streams.m_uStreamCount];
}

void CUDPSession::ReleaseStreamsIfIdle() {
  if (m_pStreams == nullptr || !m_pStreams->IsIdle()) return;
  m_pSessionTable->ReleaseStreams(m_pStreams);
  m_pStreams = nullptr;
}

void CUDPSession::ClearTimeOutDgramFlow(uint32_t uNow) {
  if (m_pStreams == nullptr) return;
  Guarded("CUDPSession::ClearTimeOutDgramFlow Exception", [&] {
    CUDPSessionStreams& streams = *m_pStreams;
    uint32_t i = 0;
    while (i < streams.m_uStreamCount) {
      CUDPReadStream* stream = streams.m_pReadStreams[i];
      if (static_cast<int32_t>(uNow - stream->m_uBeginTick) > static_cast<int32_t>(kStreamTimeOutMs)) {
        streams.m_FinishedStreams.Add(stream->m_uStreamID, 0, port::GetTickCount());
        stream->Clean();
        m_pReadQueue->GetReadStreamPool().ReleaseObj(stream);
        RemoveStream(i);
      } else {
        ++i;
      }
    }
  });
}

void CUDPSession::ClearTimeOutEndStream(uint32_t uNow) {
  if (m_pStreams == nullptr) return;
  Guarded("CUDPSession::ClearTimeOutEndStream Exception", [&] {
    FinishedStreamMap& finished = m_pStreams->m_FinishedStreams;
    if (finished.GetCount() == 0) return;
    finished.First();
    while (const FinishedStreamMap::Entry* entry = finished.Next()) {
      if (port::Elapsed(uNow, entry->value2) > kFinishedLifeMs) finished.Remove(entry->key);
    }
  });
}
