// SPDX-License-Identifier: MIT
// The session: first packet, single packets through the window, the rate
// limit, what goes to the send thread, buffer exhaustion, failing hosts and
// the host-facing operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/Datagram.h"
#include "support/HeapFailure.h"
#include "support/ReceiveHarness.h"

namespace {

using testutil::CReceiveHarness;
using testutil::CTestPeer;
using testutil::GeneralLogCapture;
using testutil::PostedRecord;

const uint32_t kIP = 0x0100007F;
const uint32_t kPort = 4000;

// Skips the header, so bytes must hold at least IM_HEAD_SIZE bytes; a buffer of just a header
// gives an empty string.
std::string Payload(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin() + IM_HEAD_SIZE, bytes.end());
}

// Acknowledgements among the headers sent, as their uSeq.
std::vector<uint32_t> SingleAcks(const std::vector<IMHead>& sent) {
  std::vector<uint32_t> seqs;
  // All four fields must match, so the mask, slot and stream-held answers to streams are left out.
  // Order and repeats are kept, so a test that compares the result with a one-element vector also
  // proves that no second answer went out.
  for (const IMHead& h : sent)
    if (h.usCmd == IM_CMD_ACK && h.ucFlags == 0 && h.cCmdType == IM_TYPE_SINGLE && h.uStreamID == 0)
      seqs.push_back(h.uSeq);
  return seqs;
}

// The receive buffers are held by the host and the heap refuses new chunks.
struct DryPool {
  // The loop ends only when AllocUDPPacket returns null, which is why noHeap has to be in force
  // before this body runs.
  explicit DryPool(CReceiveHarness& h) : harness(h) {
    h.m_Sink.m_bKeepBuffers = true;
    while (UDPPacketBuffer* b = h.m_pQueue->AllocUDPPacket()) held.push_back(b);
  }
  // The body runs before the members are destroyed, so the buffers go back while the heap still
  // refuses; the harness must outlive this object. The sink's m_bKeepBuffers stays set afterwards.
  ~DryPool() {
    for (UDPPacketBuffer* b : held) harness.m_pQueue->FreeUDPPacket(b);
  }
  // Needs at least one held buffer. The pointer is also removed from held, or the destructor would
  // free the same buffer a second time.
  void GiveOneBack() {
    harness.m_pQueue->FreeUDPPacket(held.back());
    held.pop_back();
  }
  CReceiveHarness& harness;
  std::vector<UDPPacketBuffer*> held;
  // As a member it is constructed before the constructor's body and destroyed after the
  // destructor's, so it covers both the draining and the whole life of the object.
  testutil::CHeapFailure noHeap;
};

TEST(UDPSession, FirstPacketOpensTheSessionWithItsBytes) {
  CReceiveHarness h;
  CTestPeer peer(h, kIP, kPort);
  ASSERT_TRUE(peer.Open());
  // Discards what opening the session sent, so the check below sees only the answer to the first
  // packet.
  h.TakeSent();
  peer.Single(IM_FLAG_ACK_WANTED, "first");
  ASSERT_EQ(h.m_Sink.m_Opened.size(), 1u);
  const std::vector<uint8_t>& bytes = h.m_Sink.m_Opened[0].bytes;
  EXPECT_EQ(bytes.size(), IM_HEAD_SIZE + 5);
  EXPECT_EQ(LoadHead(bytes.data()).uSeq, peer.m_uWindowStart);
  EXPECT_EQ(Payload(bytes), "first");
  EXPECT_EQ(h.m_Sink.m_Opened[0].pSession, peer.Session());
  EXPECT_TRUE(peer.Session()->IsEstablished());
  // The first packet uses up the window's start number, so the next one expected is one higher.
  EXPECT_EQ(peer.Session()->GetRecvWindow().GetExpected(), peer.m_uWindowStart + 1);
  EXPECT_EQ(SingleAcks(h.TakeSent()), std::vector<uint32_t>{peer.m_uWindowStart});
  EXPECT_EQ(h.BuffersInUse(), 0u);
}

TEST(UDPSession, WrongFirstNumberClosesTheSession) {
  // Any datagram before the first packet is taken as the first packet.
  const uint16_t cmds[] = {0x0101, IM_CMD_KEEPALIVE, IM_CMD_ACK};
  for (uint16_t cmd : cmds) {
    SCOPED_TRACE(cmd);
    CReceiveHarness h;
    CTestPeer peer(h, kIP, kPort);
    ASSERT_TRUE(peer.Open());
    h.TakeSent();
    h.TakePosted();
    // One above the number the session waits for, which is enough to refuse it whatever the
    // command.
    peer.Raw(cmd, IM_FLAG_ACK_WANTED, IM_TYPE_SINGLE, peer.m_uWindowStart + 1, 0);
    EXPECT_TRUE(peer.Session()->IsClosing());
    EXPECT_FALSE(peer.Session()->IsEstablished());
    EXPECT_TRUE(h.TakeSent().empty());
    const std::vector<PostedRecord> posted = h.TakePosted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].Cmd(), CMD_REMOVE_QUEUE);
    // Ignored from now on, even the right number.
    peer.Single(IM_FLAG_ACK_WANTED, "late", peer.m_uWindowStart);
    EXPECT_TRUE(h.m_Sink.m_Opened.empty());
    EXPECT_TRUE(h.TakeSent().empty());
    // Closing does not release the session at once: it could still be found above, and is gone
    // only after this wait.
    h.Advance(3000);
    EXPECT_EQ(peer.Session(), nullptr);
    EXPECT_EQ(h.LiveSessions(), 0);
  }
}

TEST(UDPSession, SinglePacketsPassTheWindowAndAreAnsweredWhenAsked) {
  CReceiveHarness h;
  CTestPeer peer(h, kIP, kPort);
  ASSERT_TRUE(peer.Connect());
  const uint32_t s = peer.m_uNextSeq;
  h.TakeSent();
  struct Step {
    uint32_t uSeq;
    uint8_t ucFlags;
    bool bDelivered;
    bool bAnswered;
  };
  // The steps share one window, so their order matters. Once s, s + 2 and s + 1 have arrived, the
  // lowest number still missing is s + 3; the last step lies 66 beyond that.
  const Step steps[] = {
      {s, 0, true, false},                  // new, no answer asked
      {s + 2, IM_FLAG_ACK_WANTED, true, true},  // new, out of order
      {s + 2, IM_FLAG_ACK_WANTED, false, true}, // repeated: answered, not delivered
      {s, 0, false, false},                 // repeated, no answer asked
      {s + 1, 0x05, true, true},            // any non-zero flag byte asks
      {s - 66, IM_FLAG_ACK_WANTED, false, false},  // outside: dropped
      {s + 3 + 66, IM_FLAG_ACK_WANTED, false, false},
  };
  for (const Step& step : steps) {
    // The subtraction is unsigned: the step at s - 66 is traced as 4294967230.
    SCOPED_TRACE(step.uSeq - s);
    const size_t before = h.m_Sink.m_Packets.size();
    peer.Single(step.ucFlags, "x", step.uSeq);
    EXPECT_EQ(h.m_Sink.m_Packets.size(), before + (step.bDelivered ? 1 : 0));
    EXPECT_EQ(SingleAcks(h.TakeSent()), step.bAnswered ? std::vector<uint32_t>{step.uSeq} : std::vector<uint32_t>{});
  }
}

// Every record carries the port index beside the session id (ids are
// unique per port only): here the 17th port's, 16.
TEST(UDPSession, AcknowledgementsAndKeepAlivesGoToTheSendThread) {
  CReceiveHarness h(100, 17, 16);
  CTestPeer peer(h, kIP, kPort);
  ASSERT_TRUE(peer.Connect());
  h.TakePosted();
  peer.Raw(IM_CMD_ACK, IM_FLAG_MASK_ACK, IM_TYPE_STREAM_ACK, 0x11223344, 0x55667788);
  peer.Raw(IM_CMD_KEEPALIVE, 0, IM_TYPE_SINGLE, 0, 0);
  const std::vector<PostedRecord> posted = h.TakePosted();
  ASSERT_EQ(posted.size(), 2u);
  ASSERT_EQ(posted[0].bytes.size(), 16u);
  QueueRequestAck ack;
  std::memcpy(&ack, posted[0].bytes.data(), sizeof ack);
  EXPECT_EQ(ack.head.uSessionID, peer.m_uSessionID);
  EXPECT_EQ(ack.head.usCmd, RecordCmd(CMD_ACK, 16));
  EXPECT_EQ(ack.head.usSpare, IM_FLAG_MASK_ACK | 'c' << 8);  // ucFlags, cCmdType
  EXPECT_EQ(ack.uSeq, 0x11223344u);
  EXPECT_EQ(ack.uStreamID, 0x55667788u);
  EXPECT_EQ(posted[1].bytes.size(), 8u);
  EXPECT_EQ(posted[1].Cmd(), CMD_KEEPALIVE);
  EXPECT_EQ(posted[1].PortIndex(), 16);
  EXPECT_EQ(posted[1].SessionID(), peer.m_uSessionID);
  EXPECT_TRUE(h.m_Sink.m_Packets.empty());
  peer.Session()->Close();
  const std::vector<PostedRecord> closed = h.TakePosted();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].Cmd(), CMD_REMOVE_QUEUE);
  EXPECT_EQ(closed[0].PortIndex(), 16);
}

TEST(UDPSession, TwoHundredDataDatagramsPerPeriod) {
  CReceiveHarness h;
  CTestPeer peer(h, kIP, kPort);
  ASSERT_TRUE(peer.Connect());  // the first packet does not count
  for (int i = 0; i < 200; ++i) peer.Single();
  EXPECT_EQ(h.m_Sink.m_Packets.size(), 200u);
  h.TakeSent();
  peer.Single(IM_FLAG_ACK_WANTED);
  EXPECT_EQ(h.m_Sink.m_Packets.size(), 200u);
  EXPECT_TRUE(h.TakeSent().empty());  // the 201st is not answered either
  // Acknowledgements and keep-alives still pass.
  h.TakePosted();
  peer.Raw(IM_CMD_KEEPALIVE, 0, IM_TYPE_SINGLE, 0, 0);
  EXPECT_EQ(h.TakePosted().size(), 1u);

  // The session was created at a wheel tick: its checks come at 45, 75, 105
  // and 135 s; the one at 135 s is the first with 120000 ms behind the
  // period's start.
  h.Run(120000);
  // By now the last check was the one at 105 s, with only 105000 ms behind the period's start, so
  // the count still stands at its limit. The 15 s that follow bring the check at 135 s.
  peer.Single();
  EXPECT_EQ(h.m_Sink.m_Packets.size(), 200u);
  h.Run(15000);
  peer.Single();
  EXPECT_EQ(h.m_Sink.m_Packets.size(), 201u);
}

TEST(UDPSession, NewPacketWithoutABufferIsNeitherMarkedNorAnswered) {
  CReceiveHarness h;
  CTestPeer peer(h, kIP, kPort);
  ASSERT_TRUE(peer.Connect());
  const uint32_t old = peer.m_uNextSeq;
  peer.Single(IM_FLAG_ACK_WANTED, "old");
  h.TakeSent();
  GeneralLogCapture log;
  {
    DryPool dry(h);
    // Proves the shortage is real before anything is concluded from the missing delivery.
    ASSERT_EQ(h.m_pQueue->AllocUDPPacket(), nullptr);
    // Kept so that the resend below can carry the very same number.
    const uint32_t seq = peer.m_uNextSeq;
    peer.Single(IM_FLAG_ACK_WANTED, "new");
    EXPECT_EQ(h.m_Sink.m_Packets.size(), 1u);
    EXPECT_TRUE(h.TakeSent().empty());
    EXPECT_TRUE(log.Contains("CUDPSession::PacketEvent pReadQueue->AllocUDPPacket NULL packetcount:" +
                             std::to_string(h.BuffersInUse()) + " "));
    // A repeated number needs no buffer: still answered.
    peer.Single(IM_FLAG_ACK_WANTED, "old", old);
    EXPECT_EQ(SingleAcks(h.TakeSent()), std::vector<uint32_t>{old});
    // With a buffer back, the resent packet is new: delivered and answered.
    dry.GiveOneBack();
    peer.Single(IM_FLAG_ACK_WANTED, "new", seq);
    ASSERT_EQ(h.m_Sink.m_Packets.size(), 2u);
    EXPECT_EQ(Payload(h.m_Sink.m_Packets[1].bytes), "new");
    EXPECT_EQ(SingleAcks(h.TakeSent()), std::vector<uint32_t>{seq});
  }
}

TEST(UDPSession, FirstPacketWithoutABufferIsDroppedUnanswered) {
  CReceiveHarness h;
  CTestPeer peer(h, kIP, kPort);
  ASSERT_TRUE(peer.Open());
  h.TakeSent();
  {
    DryPool dry(h);
    // The number is given explicitly so that this try and the one below are the same first packet.
    peer.Single(IM_FLAG_ACK_WANTED, "first", peer.m_uWindowStart);
    EXPECT_FALSE(peer.Session()->IsEstablished());
    EXPECT_TRUE(h.TakeSent().empty());
  }
  // The pool's scope has ended, so buffers can be had again. The failed try must have left the
  // session open and still waiting for this number.
  peer.Single(IM_FLAG_ACK_WANTED, "first", peer.m_uWindowStart);
  EXPECT_TRUE(peer.Session()->IsEstablished());
}

TEST(UDPSession, FailingHostIsLoggedAndTheModuleGoesOn) {
  for (testutil::SinkFailure failure : {testutil::SINK_THROWS, testutil::SINK_FAULTS}) {
    SCOPED_TRACE(failure);
    CReceiveHarness h;
    GeneralLogCapture log;
    CTestPeer peer(h, kIP, kPort);
    h.m_Sink.m_FailOpen = failure;
    ASSERT_TRUE(peer.Connect());
    // 257 is 0x0101 in decimal.
    EXPECT_TRUE(log.Contains("Error! CUDPReadQueue::OnRecv Cmd:257 Exception"));
    EXPECT_TRUE(peer.Session()->IsEstablished());

    h.m_Sink.m_FailPacket = failure;
    peer.Single(IM_FLAG_ACK_WANTED, "a");
    EXPECT_TRUE(log.Contains("CUDPSession::PacketEvent Cmd:257 CmdType:83"));
    h.m_Sink.m_FailPacket = testutil::SINK_OK;
    peer.Single(IM_FLAG_ACK_WANTED, "b");
    // The sink records a packet even when it then fails, so "a" counts along with "b".
    EXPECT_EQ(h.m_Sink.m_Packets.size(), 2u);
    EXPECT_EQ(h.BuffersInUse(), 0u);
    // One line for the failed open and one for "a"; "b" adds none.
    EXPECT_EQ(log.Lines().size(), 2u);
  }
}

TEST(UDPSession, HostOperations) {
  CReceiveHarness h;
  CTestPeer peer(h, kIP, kPort);
  ASSERT_TRUE(peer.Connect(42));
  IUDPSession* s = peer.Session();
  EXPECT_EQ(s->GetSessionID(), peer.m_uSessionID);
  EXPECT_EQ(s->GetPeerIP(), kIP);
  EXPECT_EQ(s->GetPeerPort(), kPort);
  EXPECT_EQ(s->GetLocalPort(), 7000u);
  int value = 0;
  EXPECT_EQ(s->GetUserData(), nullptr);
  s->SetUserData(&value);
  EXPECT_EQ(s->GetUserData(), &value);

  EXPECT_EQ(s->NextStreamID(), 1u);
  EXPECT_EQ(s->NextStreamID(), 2u);
  h.TakePosted();

  EXPECT_EQ(s->CreateSendQueue(), 1);
  SendPacketBuffer packet;
  BuildSinglePacketHead(packet.data, peer.m_uSessionID, 9, false, 0);
  EXPECT_EQ(s->SendPacket(&packet), 1);
  const std::vector<PostedRecord> posted = h.TakePosted();
  ASSERT_EQ(posted.size(), 2u);
  QueueRequestCreate create;
  ASSERT_EQ(posted[0].bytes.size(), sizeof create);
  std::memcpy(&create, posted[0].bytes.data(), sizeof create);
  EXPECT_EQ(create.head.usCmd, CMD_CREATE_QUEUE);
  EXPECT_EQ(create.head.uSessionID, peer.m_uSessionID);
  EXPECT_EQ(create.uPeerIP, kIP);
  EXPECT_EQ(create.uPeerPort, kPort);
  EXPECT_EQ(create.uPeerInitSeq, 42u);
  EXPECT_EQ(create.pSocket, static_cast<INetSocket*>(h.m_pSocket));
  EXPECT_EQ(create.pSession, s);
  QueueRequestPacket send;
  ASSERT_EQ(posted[1].bytes.size(), sizeof send);
  std::memcpy(&send, posted[1].bytes.data(), sizeof send);
  EXPECT_EQ(send.head.usCmd, CMD_SEND_PACKET);
  EXPECT_EQ(send.head.uSessionID, peer.m_uSessionID);
  EXPECT_EQ(send.pPacket, &packet);

  // Reset on an open session is refused with a line: nothing changes.
  testutil::GeneralLogCapture log;
  const uint32_t id = s->GetSessionID();
  s->Reset(0x1234);
  EXPECT_EQ(s->GetSessionID(), id);
  EXPECT_EQ(s->NextStreamID(), 3u);
  EXPECT_TRUE(log.Contains("CUDPSession::Reset Refused: Session " + std::to_string(id) + " Is Open (Asked For Id 4660)"));
  EXPECT_TRUE(h.TakePosted().empty());
  peer.Single(0, "after");
  EXPECT_EQ(h.m_Sink.m_Packets.back().bytes.size(), 16u + 5u) << "the peer's id still works";
}

}  // namespace
