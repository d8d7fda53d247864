// SPDX-License-Identifier: MIT
// Fuzz target: the header and the classification of datagrams on their own,
// the builders, and the sequence window.
//
// The whole input is one datagram: Classify must agree with the rules read
// straight from its bytes (little-endian fields at fixed offsets), read
// nothing past its end, and LoadHead/StoreHead must give the bytes back.
// The same bytes then give the fields for every builder, whose output must
// classify as its kind and carry its fields; and, from byte 16 on, a run of
// sequence numbers that CSequenceWindow must judge as its plain set-based
// rule does.
#include <set>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "protocol/Datagram.h"
#include "protocol/IMHead.h"
#include "protocol/SequenceWindow.h"
#include "support/PlainSequenceWindow.h"

namespace {

uint64_t g_KindsSeen[DGRAM_DATA_PACKET + 1];
const char* const kKindNames[DGRAM_DATA_PACKET + 1] = {
    "oversize", "too short", "create request", "mask ack", "slot ack", "stream-held ack",
    "single ack", "keep-alive", "single packet", "key packet", "data packet"};

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The classification rules, from the wire bytes.
DatagramKind Expected(const uint8_t* d, size_t size) {
  if (size > 464) return DGRAM_OVERSIZE;
  if (size < 16) return DGRAM_TOO_SHORT;
  const uint32_t session = Le32(d);
  const uint32_t cmd = d[4] | d[5] << 8;
  const uint8_t flags = d[6];
  const uint32_t stream = Le32(d + 12);
  if (session == 0 && d[7] == 'C') return DGRAM_CREATE_REQUEST;
  if (cmd == 0xFFFF) {
    if (flags & 1) return DGRAM_MASK_ACK;
    if (flags & 2) return DGRAM_SLOT_ACK;
    if (flags & 4) return DGRAM_STREAM_HELD_ACK;
    return DGRAM_SINGLE_ACK;
  }
  if (cmd == 0) return DGRAM_KEEPALIVE;
  if (stream == 0) return DGRAM_SINGLE_PACKET;
  return (flags & 2) ? DGRAM_KEY_PACKET : DGRAM_DATA_PACKET;
}

void CheckHeader(const uint8_t* data, size_t size) {
  const uint32_t len = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  const DatagramKind kind = Classify(data, len);
  FUZZ_CHECK(kind == Expected(data, size), "Classify follows the rules");
  ++g_KindsSeen[kind];
  if (size < IM_HEAD_SIZE) return;
  const IMHead h = LoadHead(data);
  FUZZ_CHECK(h.uSessionID == Le32(data) && h.uSeq == Le32(data + 8) && h.uStreamID == Le32(data + 12) &&
                 h.usCmd == (data[4] | data[5] << 8) && h.ucFlags == data[6] &&
                 h.cCmdType == static_cast<char>(data[7]),
             "LoadHead reads little-endian fields at their offsets");
  if (size <= IM_MAX_DATAGRAM) FUZZ_CHECK(ClassifyHead(h) == kind, "ClassifyHead agrees with Classify");
  uint8_t back[IM_HEAD_SIZE];
  StoreHead(back, h);
  FUZZ_CHECK(std::memcmp(back, data, IM_HEAD_SIZE) == 0, "StoreHead writes the bytes LoadHead read");
}

// Runs a builder into exactly 16 bytes of its own and returns the header.
template <class F>
IMHead Build(F&& build) {
  std::vector<uint8_t> out(IM_HEAD_SIZE);
  FUZZ_CHECK(build(out.data()) == IM_HEAD_SIZE, "builders return 16");
  return LoadHead(out.data());
}

DatagramKind KindOf(const IMHead& h) {
  uint8_t b[IM_HEAD_SIZE];
  StoreHead(b, h);
  return Classify(b, IM_HEAD_SIZE);
}

// A host type that is data, not an ack or keep-alive.
bool IsDataType(uint16_t t) { return t != IM_CMD_ACK && t != IM_CMD_KEEPALIVE; }

void CheckBuilders(CFuzzInput& in) {
  const uint32_t session = in.U32(), a = in.U32(), b = in.U32();
  const uint16_t type = in.U16();
  const uint8_t bits = in.Byte();
  const bool flag = bits & 1;

  IMHead h = Build([&](void* o) { return BuildCreateRequest(o, a); });
  FUZZ_CHECK(KindOf(h) == DGRAM_CREATE_REQUEST && h.uSeq == a, "create request");

  h = Build([&](void* o) { return BuildCreateReply(o, session, a, b); });
  FUZZ_CHECK(h.usCmd == IM_CMD_CREATE_REPLY && h.uSessionID == session && h.uSeq == a && h.uStreamID == b &&
                 h.ucFlags == 0 && h.cCmdType == IM_TYPE_SINGLE,
             "create reply");

  h = Build([&](void* o) { return BuildSinglePacketHead(o, session, type, flag, a); });
  FUZZ_CHECK(h.uSessionID == session && h.usCmd == type && h.uStreamID == 0 && h.uSeq == (flag ? a : 0) &&
                 h.ucFlags == (flag ? IM_FLAG_ACK_WANTED : 0),
             "single packet");
  if (IsDataType(type)) FUZZ_CHECK(KindOf(h) == DGRAM_SINGLE_PACKET, "single packet kind");

  h = Build([&](void* o) { return BuildSingleAck(o, session, a); });
  FUZZ_CHECK(KindOf(h) == DGRAM_SINGLE_ACK && h.uSeq == a && h.uSessionID == session, "single ack");

  h = Build([&](void* o) { return BuildDataPacketHead(o, session, type, b, a, flag); });
  FUZZ_CHECK(h.uStreamID == b && h.uSeq == a && h.ucFlags == (flag ? IM_FLAG_RESENT : 0), "data packet");
  if (IsDataType(type) && b != 0) FUZZ_CHECK(KindOf(h) == DGRAM_DATA_PACKET, "data packet kind");

  h = Build([&](void* o) { return BuildKeyPacketHead(o, session, type, b, a, flag); });
  FUZZ_CHECK(h.uStreamID == b && h.uSeq == a && h.ucFlags == (flag ? IM_FLAGS_LAST_KEY_PACKET : IM_FLAGS_KEY_PACKET),
             "key packet");
  if (IsDataType(type) && b != 0) FUZZ_CHECK(KindOf(h) == DGRAM_KEY_PACKET, "key packet kind");

  h = Build([&](void* o) { return BuildMaskAck(o, session, a, b); });
  FUZZ_CHECK(KindOf(h) == DGRAM_MASK_ACK && h.uSeq == a && h.uStreamID == b, "mask ack");

  h = Build([&](void* o) { return BuildSlotAck(o, session, a, b); });
  FUZZ_CHECK(KindOf(h) == DGRAM_SLOT_ACK && h.uSeq == a && h.uStreamID == b, "slot ack");

  h = Build([&](void* o) { return BuildStreamHeldAck(o, session, a, b); });
  FUZZ_CHECK(KindOf(h) == DGRAM_STREAM_HELD_ACK && h.uSessionID == session, "stream-held ack kind");
  if (b & 0x80000000u)
    FUZZ_CHECK(h.uSeq == a && h.uStreamID == (b & 0x7FFFFFFFu), "a delivered stream is named by uSeq");
  else
    FUZZ_CHECK(h.uSeq == 0 && h.uStreamID == a, "a dropped stream names no stream");

  h = Build([&](void* o) { return BuildKeepAlive(o, session); });
  FUZZ_CHECK(KindOf(h) == DGRAM_KEEPALIVE && h.uSessionID == session && h.uSeq == 0, "keep-alive");
}

// Each byte is a distance from the window's start, -128 to 127. The plain
// rule is slow (a set, and 64 look-ups for its mask): the run stops after
// kMaxSteps numbers, and the maps are compared every 8 steps and at the end.
void CheckSequenceWindow(CFuzzInput& in) {
  const int kMaxSteps = 1024;
  const uint32_t start = in.U32();
  CSequenceWindow window;
  CPlainSequenceWindow<std::set<uint32_t>> plain;
  window.Reset(start);
  plain.Reset(start);
  for (int step = 1; step <= kMaxSteps && !in.Empty(); ++step) {
    const uint32_t seq = plain.GetExpected() + static_cast<uint32_t>(static_cast<int8_t>(in.Byte()));
    const uint32_t peek = window.Peek(seq);
    const uint32_t got = window.Check(seq);
    FUZZ_CHECK(peek == got, "Peek tells what Check does");
    FUZZ_CHECK(got == plain.Check(seq), "the window judges as the plain rule");
    FUZZ_CHECK(window.GetExpected() == plain.GetExpected(), "the window moves as the plain rule");
    if (step % 8 == 0 || in.Empty())
      FUZZ_CHECK(window.GetReceivedMask() == plain.GetReceivedMask(), "the window remembers as the plain rule");
  }
  FUZZ_CHECK(window.GetReceivedMask() == plain.GetReceivedMask(), "the window remembers as the plain rule");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckHeader(data, size);
  CFuzzInput in(data, size);
  CheckBuilders(in);
  CheckSequenceWindow(in);
  return 0;
}

bool FuzzRequiredEventsSeen(std::string* pMissing) {
  for (int k = 0; k <= DGRAM_DATA_PACKET; ++k)
    if (g_KindsSeen[k] == 0) *pMissing += std::string(pMissing->empty() ? "" : ", ") + kKindNames[k];
  return pMissing->empty();
}
