// SPDX-License-Identifier: MIT
// Writes the seed corpora of the fuzz targets: valid datagrams of every kind
// for the protocol target, for the receive-path target scripts that walk
// sessions through their lives (handshake, single packets, streams in and out
// of order, limits, time-outs, the clock's wrap), and for the peer library's
// target scripts in which a server answers, or does not answer, a peer that
// connects, sends and receives. The files in tests/fuzz/corpus/ are its
// output:
//
//   fuzz_make_seeds tests/fuzz/corpus
//
// Run it again when the script format or the cases change; the replay tests
// check that the corpus still reaches every state it is meant to.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/ClientPeerScript.h"
#include "fuzz/ReceivePathScript.h"
#include "protocol/Datagram.h"
#include "protocol/IMHead.h"

using namespace recvfuzz;

namespace {

std::string g_Dir;

void Write(const std::string& sub, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = g_Dir + "/" + sub + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

// A datagram: a header built by fn, then payload bytes.
template <class F>
std::vector<uint8_t> Datagram(F&& fn, const std::vector<uint8_t>& payload = {}) {
  std::vector<uint8_t> d(IM_HEAD_SIZE);
  fn(d.data());
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

void ProtocolSeeds() {
  // The payload doubles as the sequence-window run: distances around the
  // window's edges (0, 1, 64, 65, 66, back, repeats).
  const std::vector<uint8_t> run = {0, 1, 3, 2, 64, 65, 66, 0xFF, 0xBF, 0x41, 1, 1, 0, 0x7F, 0x80, 2};
  Write("protocol", "create-request", Datagram([](void* o) { BuildCreateRequest(o, 500); }));
  Write("protocol", "create-reply", Datagram([](void* o) { BuildCreateReply(o, 0x1234, 500, 4711); }));
  Write("protocol", "single-acked", Datagram([](void* o) { BuildSinglePacketHead(o, 0x1234, 0x0101, true, 4711); }, run));
  Write("protocol", "single-unacked", Datagram([](void* o) { BuildSinglePacketHead(o, 0x1234, 0x0101, false, 0); }));
  Write("protocol", "single-ack", Datagram([](void* o) { BuildSingleAck(o, 0x1234, 4711); }));
  Write("protocol", "data-packet", Datagram([](void* o) { BuildDataPacketHead(o, 0x1234, 0x0101, 7, 3, false); },
                                            std::vector<uint8_t>(IM_MAX_PAYLOAD, 0x5A)));
  Write("protocol", "data-resent", Datagram([](void* o) { BuildDataPacketHead(o, 0x1234, 0x0101, 7, 3, true); }, run));
  Write("protocol", "key-packet", Datagram([](void* o) { BuildKeyPacketHead(o, 0x1234, 0x0101, 7, 8, false); }, run));
  Write("protocol", "key-last", Datagram([](void* o) { BuildKeyPacketHead(o, 0x1234, 0x0101, 7, 2, true); }));
  Write("protocol", "mask-ack", Datagram([](void* o) { BuildMaskAck(o, 0x1234, 7, 0xFF); }));
  Write("protocol", "slot-ack", Datagram([](void* o) { BuildSlotAck(o, 0x1234, 7, 3); }));
  Write("protocol", "stream-held-delivered", Datagram([](void* o) { BuildStreamHeldAck(o, 0x1234, 7, 0x80000002u); }));
  Write("protocol", "stream-held-dropped", Datagram([](void* o) { BuildStreamHeldAck(o, 0x1234, 7, 0); }));
  Write("protocol", "keep-alive", Datagram([](void* o) { BuildKeepAlive(o, 0x1234); }));
  Write("protocol", "too-short", std::vector<uint8_t>(15, 0));
  Write("protocol", "oversize", Datagram([](void* o) { BuildCreateRequest(o, 500); },
                                         std::vector<uint8_t>(IM_MAX_PAYLOAD + 1, 0)));
}

void RecvSeeds() {
  // Handshake and single packets: acknowledged, not, repeated, at the
  // window's edge and past it; keep-alive and acks to the send thread.
  Write("recv", "singles", CRecvScript()
                               .Create(0)
                               .Single(0, true)  // the first packet opens the session
                               .Single(0, false)
                               .Single(0, true)
                               .Single(0, true, SINGLE_PREVIOUS)
                               .Single(0, true, SINGLE_EDGE)
                               .Single(0, true, SINGLE_OUTSIDE)
                               .KeepAlive(0)
                               .Ack(0, 0, 4711, 0)
                               .Ack(0, 1, 1, 0xFF)
                               .Host(HOST_CLOSE, 4)
                               .Seconds(4)
                               .Bytes());
  // A stream of two segments (8 + 2 data packets), then a late packet of it.
  Write("recv", "stream-two-segments", CRecvScript()
                                           .Create(1)
                                           .Single(1, false)
                                           .Segment(1, 0, 8, false)
                                           .Segment(1, 0, 2, true, 5)
                                           .Stream(1, 0, 0, 0)
                                           .Stream(1, 0, 2, STREAM_KEY | STREAM_LAST)
                                           .Bytes());
  // Out of order, resent, a lost mask answer (the previous key again), a
  // key packet alone, a key packet that counts 9.
  Write("recv", "stream-out-of-order", CRecvScript()
                                           .Create(2)
                                           .Single(2, true)
                                           .Stream(2, 1, 2, 0)
                                           .Stream(2, 1, 0, 0)
                                           .Stream(2, 1, 3, STREAM_KEY)
                                           .Stream(2, 1, 1, STREAM_RESENT)
                                           .Stream(2, 1, 1, STREAM_RESENT)
                                           .Stream(2, 1, 3, STREAM_KEY)
                                           .Stream(2, 1, 9, STREAM_KEY)
                                           .Stream(2, 1, 0, STREAM_KEY | STREAM_LAST, 3)
                                           .Stream(2, 2, 8, 0)
                                           .Stream(2, 2, 0, STREAM_RESENT)
                                           .Bytes());
  // Seven streams at once: the seventh is dropped until one ends.
  {
    CRecvScript s;
    s.Create(3).Single(3, false);
    for (uint32_t id = 10; id <= 16; ++id) s.StreamWithID(3, id, 0, 0, 10);
    s.StreamWithID(3, 10, 1, STREAM_KEY | STREAM_LAST, 10).StreamWithID(3, 16, 0, 0, 10);
    Write("recv", "seven-streams", s.Bytes());
  }
  // The session limit (2) with both sessions established: the third
  // address is refused; after a close and the release pass it gets in.
  Write("recv", "limit", CRecvScript(0)
                             .Create(0)
                             .Single(0, false)
                             .Create(1)
                             .Single(1, false)
                             .Create(2)
                             .Host(HOST_CLOSE)
                             .Seconds(4)
                             .Create(2)
                             .Single(2, true)
                             .Bytes());
  // A full table (limit 2) of half-open sessions: the third address is
  // refused while they are young, then takes the place of the oldest, whose
  // packet then finds no session; the other one completes its handshake,
  // and a fourth address displaces the third once that one is a second old.
  Write("recv", "displace", CRecvScript(0)
                                .Create(0)
                                .Create(1)
                                .Create(2)
                                .Seconds(1)
                                .Create(2)
                                .Single(0, false)
                                .Single(1, true)
                                .Create(3)
                                .Seconds(1)
                                .Create(3)
                                .Single(3, true)
                                .Single(2, false)
                                .Bytes());
  // A peer restarts on the address of its established session: the old
  // session is probed, its peer stays silent, the host closes it when told,
  // and the release pass serves the new peer, which opens its session. Then
  // a live peer answers a probe and keeps its session.
  Write("recv", "restart", CRecvScript()
                               .Create(0, 100)
                               .Single(0, true)
                               .Create(0, 200)
                               .Seconds(1)
                               .Seconds(3)
                               .Single(0, true)
                               .Create(1, 300)
                               .Single(1, false)
                               .Create(1, 400)
                               .KeepAlive(1)
                               .Seconds(2)
                               .Single(1, false)
                               .Bytes());
  // Never established: closed at the first timer check; an unfinished
  // stream dropped after 65 s, its late packet answered as held, and after
  // 120 s more the same id starts a new stream.
  Write("recv", "time-outs", CRecvScript()
                                 .Create(4)
                                 .Create(5)
                                 .Single(5, false)
                                 .Stream(5, 0, 0, 0)
                                 .Stream(5, 0, 2, STREAM_KEY)
                                 .Seconds(80)
                                 .Stream(5, 0, 1, 0)
                                 .Seconds(150)
                                 .Stream(5, 0, 0, STREAM_KEY | STREAM_LAST)
                                 .Bytes());
  // The create request again within 20 s, and a first packet with the wrong
  // number, which closes the session.
  Write("recv", "handshake", CRecvScript()
                                 .Create(6, 100)
                                 .Create(6, 101)
                                 .Head(6, FIX_ID, 0, 0x0101, 0, 'S', 12345, 0)
                                 .Seconds(4)
                                 .Create(6, 102)
                                 .Head(6, FIX_ID | FIX_SEQ, 0, 0x0101, 1, 'S', 0, 0)
                                 .Bytes());
  // 465 bytes are ignored even as a create request; 464 are taken.
  {
    std::vector<uint8_t> big(465, 0);
    BuildCreateRequest(big.data(), 500);
    std::vector<uint8_t> max(464, 0x33);
    BuildSinglePacketHead(max.data(), 0, 0x0101, true, 0);
    Write("recv", "sizes", CRecvScript()
                               .Raw(7, 0, big.data(), 465)
                               .Raw(7, 0, big.data(), 464)
                               .Raw(7, FIX_ID | FIX_SEQ, max.data(), 464)
                               .Raw(7, FIX_ID, max.data(), 15)
                               .Bytes());
  }
  // The host holds every buffer and the heap refuses the pools' growth: the
  // pools run dry under single packets, streams and new sessions.
  {
    CRecvScript s;
    s.Host(HOST_TOGGLE_HOLD).Create(0).Single(0, true).ToggleHeapFailure();
    for (int i = 0; i < 110; ++i) s.Single(0, true, SINGLE_NEXT, 0);  // past the first chunk of 100
    s.Stream(0, 0, 0, 0).Stream(0, 0, 1, STREAM_KEY | STREAM_LAST).Stream(0, 0, 0, 0);
    for (uint8_t src = 1; src < 8; ++src) s.Create(src).Single(src, false);
    s.ToggleHeapFailure().Host(HOST_FREE_HELD).Single(0, true).Seconds(40);
    Write("recv", "pools-dry", s.Bytes());
  }
  // An established session's address sends 16 datagrams with wrong ids: the
  // session goes on guard, holds a stream back, takes a single packet, and
  // ten seconds later takes the stream.
  {
    CRecvScript s;
    s.Create(1).Single(1, true);
    for (uint32_t i = 0; i < 16; ++i) s.Head(1, 0, 0x0FFFFFF0u + i, 0x0101, IM_FLAGS_LAST_KEY_PACKET, 's', 0, 9);
    s.Stream(1, 0, 0, STREAM_KEY | STREAM_LAST).Single(1, true).Seconds(11).Stream(1, 0, 0, STREAM_KEY | STREAM_LAST);
    Write("recv", "guessed-ids", s.Bytes());
  }
  // Across the wrap of the tick counter, with the host holding buffers and
  // closing from inside its callback.
  Write("recv", "wrap-and-hold", CRecvScript(3, true)
                                     .Host(HOST_TOGGLE_HOLD)
                                     .Create(0)
                                     .Single(0, true)
                                     .Single(0, true)
                                     .Segment(0, 0, 1, false)
                                     .Seconds(30)
                                     .Segment(0, 0, 0, true)
                                     .Host(HOST_FREE_HELD)
                                     .Host(HOST_TOGGLE_CLOSE_IN_CALLBACK)
                                     .Single(0, false)
                                     .Seconds(40)
                                     .Bytes());
}

// Config bytes of the peer library's target (ClientPeerScript.h).
const uint8_t kTinyLimits = 1, kSmallLimits = 2, kTightBudget = 1 << 2, kReportAcks = 1 << 4, kNearWrap = 1 << 5,
              kLossySend = 1 << 6;

void ClientSeeds() {
  using namespace clientfuzz;
  typedef CClientScript S;
  // The handshake the hard way (a reply with the wrong echo, the right one
  // twice), then the server's single packets: in order, repeated, past the
  // window, behind it, and the numbers skipped coming late; raw bytes of
  // every size from the server's address and from others.
  Write("client", "handshake-and-singles",
        S(kReportAcks)
            .Server(SRV_CREATE_REPLY_WRONG_ECHO)
            .CreateReply(3)
            .Server(SRV_CREATE_REPLY_AGAIN)
            .Server(SRV_OPENING_ACK)
            .App(APP_TAKE_EVENTS)
            .Single(true)
            .Single(true)
            .Single(true, SEQ_LAST)
            .Single(false, SEQ_NEXT, 200)
            .Single(true, SEQ_PLUS_66)
            .Single(true, SEQ_BEFORE_LAST)
            .Single(true, SEQ_BEFORE_LAST)
            .Single(true, SEQ_PLUS_129)
            .Single(true, SEQ_BEHIND)
            .SingleRaw(true, 0xFFFFFFFFu)
            .Server(SRV_KEEPALIVE)
            .Raw(0, {})
            .Raw(0, std::vector<uint8_t>(15, 0xEE))
            .Head(RAW_FIX_ID, 0, 0x0101, 0, 'S', 0, 0)
            .Head(RAW_FIX_ID | RAW_OTHER_PORT, 0, 0x0102, 0, 'S', 0, 0)
            .Head(RAW_FIX_ID | RAW_OTHER_IP, 0, 0x0103, 0, 'S', 0, 0)
            .Raw(RAW_FIX_ID, std::vector<uint8_t>(465, 0x11))
            .App(APP_SERVICE)
            .Bytes());
  // No reply: the connect fails; connected again, a reply but no ack of the
  // opening packet: it fails again, the other way.
  Write("client", "connect-failures", S()
                                          .Seconds(11)
                                          .App(APP_TAKE_EVENTS)
                                          .App(APP_CONNECT)
                                          .SendPacket(true, 4)
                                          .Server(SRV_CREATE_REPLY_OTHER_ID)
                                          .Seconds(11)
                                          .App(APP_SERVICE)
                                          .App(APP_CONNECT)
                                          .Handshake()
                                          .App(APP_SERVICE)
                                          .Bytes());
  // The peer's own packets: acknowledged by the server, one at a time and
  // all at once, and left to time out; a queue too small for all of them.
  Write("client", "own-packets", S(kReportAcks | kSmallLimits)
                                     .Handshake(200)
                                     .SendPacket(true, 10, 4)
                                     .SendPacket(false, 0)
                                     .Server(SRV_ACK_RECENT, 0)
                                     .Server(SRV_ACK_RECENT, 2)
                                     .Server(SRV_ACK_ALL_RECENT)
                                     .SendPacket(true, 224, 4)
                                     .Repeat(20)
                                     .SendPacket(true, 1, 4)
                                     .App(APP_FLUSH)
                                     .Seconds(30)
                                     .App(APP_SERVICE)
                                     .Bytes());
  // The peer's own streams: a full mask; a mask with holes filled by resends
  // and their slot acks; the stream held (delivered) and held (dropped); one
  // the server never answers.
  Write("client", "own-streams", S()
                                     .Handshake()
                                     .SendStream(10)
                                     .StreamAck(0, SACK_FULL)
                                     .SendStream(20)
                                     .StreamAck(0, SACK_MASK, 0x55)
                                     .StreamAck(0, SACK_EVERY_SLOT)
                                     .Seconds(1)
                                     .StreamAck(0, SACK_FULL)
                                     .StreamAck(0, SACK_FULL)
                                     .SendStream(0)
                                     .StreamAck(0, SACK_SLOT, 0)
                                     .StreamAck(0, SACK_HELD_DELIVERED)
                                     .SendStream(1)
                                     .StreamAck(0, SACK_FULL_OTHER_ID)
                                     .StreamAck(0, SACK_EMPTY)
                                     .StreamAck(0, SACK_HELD_DROPPED)
                                     .SendStream(2)
                                     .Seconds(15)
                                     .App(APP_TAKE_EVENTS)
                                     .Bytes());
  // The server's streams: two segments in order, then one out of order with
  // a resend and a late key packet of the finished stream; key packets that
  // count too many, data past the count, a stream too large for the peer.
  Write("client", "server-streams", S(kSmallLimits)
                                        .Handshake()
                                        .Segment(0, 32, false)
                                        .Segment(0, 3, true, 10)
                                        .Stream(0, STR_KEY_AGAIN)
                                        .Stream(1, STR_DATA, 2)
                                        .Stream(1, STR_DATA, 0)
                                        .Stream(1, STR_KEY, 3)
                                        .Stream(1, STR_KEY, 3)
                                        .Stream(1, STR_DATA_RESENT, 1)
                                        .Stream(1, STR_DATA, 40)
                                        .Stream(1, STR_KEY_LAST, 0, 50)
                                        .Stream(2, STR_KEY, 40)
                                        .Stream(2, STR_DATA, 33)
                                        .Stream(2, STR_KEY_LAST, 0)
                                        .Stream(3, STR_NEW_ID)
                                        .Repeat(8)
                                        .Segment(3, 32, false)
                                        .App(APP_TAKE_EVENTS)
                                        .Seconds(70)
                                        .Stream(2, STR_DATA, 0)
                                        .App(APP_SERVICE)
                                        .Bytes());
  // A tight budget: sends wait for it; tiny limits: the queues refuse and
  // the event queue fills while the application takes nothing.
  Write("client", "budget-and-limits", S(kTightBudget | kTinyLimits | kLossySend)
                                           .Handshake()
                                           .SendPacket(false, 8, 4)
                                           .Repeat(4)
                                           .SendPacket(true, 8, 4)
                                           .Repeat(4)
                                           .SendStream(5)
                                           .Repeat(12)
                                           .Single(true)
                                           .Seconds(7)
                                           .Server(SRV_ACK_ALL_RECENT)
                                           .App(APP_SERVICE)
                                           .Seconds(40)
                                           .Bytes());
  // Silence across the wrap of the tick counter: the server times out, then
  // is heard again; the application disconnects with sends in flight.
  Write("client", "silence-across-the-wrap", S(kNearWrap | kReportAcks)
                                                 .Handshake(255)
                                                 .SendPacket(true, 16)
                                                 .SendStream(3)
                                                 .Seconds(100)
                                                 .App(APP_SERVICE)
                                                 .Server(SRV_KEEPALIVE)
                                                 .Single(true)
                                                 .App(APP_DISCONNECT)
                                                 .App(APP_CONNECT)
                                                 .Handshake()
                                                 .Bytes());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir with protocol/, recv/ and client/>\n", argv[0]);
    return 2;
  }
  g_Dir = argv[1];
  ProtocolSeeds();
  RecvSeeds();
  ClientSeeds();
  return 0;
}
