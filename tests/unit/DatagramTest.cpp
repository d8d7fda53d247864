// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "protocol/Datagram.h"
#include "protocol/IMHead.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian wire bytes of a header, written out by hand.
Bytes Wire(uint32_t session, uint16_t cmd, uint8_t flags, char type, uint32_t seq,
           uint32_t stream) {
  // Offsets that result: session 0 to 3, command 4 and 5, flags 6, type 7, sequence 8 to 11,
  // stream 12 to 15. Shifting instead of copying the integers keeps the expected bytes independent
  // of the host's byte order.
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(session >> (8 * i)));
  b.push_back(uint8_t(cmd));
  b.push_back(uint8_t(cmd >> 8));
  b.push_back(flags);
  b.push_back(uint8_t(type));
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(seq >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(stream >> (8 * i)));
  return b;
}

// The accessors of the public header read a delivered buffer as the module
// wrote it, and nothing past uLen.
TEST(IMHeadTest, HostAccessorsReadDeliveredBuffers) {
  UDPPacketBuffer p;
  // A non-zero fill makes a read beyond the copied header and payload visible, where zeros could
  // pass for a correct result.
  std::memset(&p, 0xEE, sizeof p);
  const Bytes head = Wire(77, 0x1234, IM_FLAG_ACK_WANTED, 'S', 5000, 0);
  std::memcpy(p.data, head.data(), head.size());
  std::memcpy(p.data + 16, "ping", 4);
  p.uLen = 20;
  EXPECT_EQ(GetPacketCmd(&p), 0x1234);
  EXPECT_TRUE(IsAckWanted(&p));
  EXPECT_EQ(GetPacketHead(&p).uSeq, 5000u);
  EXPECT_EQ(GetPayload(&p), p.data + 16);
  EXPECT_EQ(GetPayloadLength(&p), 4u);
  // Byte 6 is the flags byte; clearing it in place shows that the accessor reads the buffer anew.
  p.data[6] = 0;
  EXPECT_FALSE(IsAckWanted(&p));
  // A header with no payload is valid and gives length 0, although "ping" is still in the buffer.
  p.uLen = 16;
  EXPECT_EQ(GetPayloadLength(&p), 0u);
  p.uLen = 10;  // no whole header: nothing is read from it
  EXPECT_EQ(GetPacketCmd(&p), 0);
  // Without the check for a whole header, 10 - 16 would wrap around to a huge unsigned length.
  EXPECT_EQ(GetPayloadLength(&p), 0u);

  SendPacketBuffer out;
  // 464 bytes in total, the largest length that Classify accepts below. The contents stay unset
  // because these two accessors need just the address and uLen.
  out.uLen = 16 + 448;
  EXPECT_EQ(GetPayload(&out), out.data + 16);
  EXPECT_EQ(GetPayloadLength(&out), 448u);
}

TEST(IMHeadTest, WireLayoutAndUnalignedAccess) {
  // Apart from the type, each byte's value is its wire offset plus one, so a swapped or shifted
  // byte can be told from the failure output.
  const IMHead h{0x04030201u, 0x0605, 0x07, 'C', 0x0C0B0A09u, 0x100F0E0Du};
  const Bytes expected = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x43,
                          0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  // Four consecutive offsets cover every alignment of a 4-byte field. The largest, 3, puts the
  // guard byte at index 19, inside the 24-byte buffer.
  for (size_t offset = 0; offset < 4; ++offset) {
    uint8_t buf[24];
    std::memset(buf, 0xAA, sizeof buf);
    StoreHead(buf + offset, h);
    EXPECT_EQ(Bytes(buf + offset, buf + offset + 16), expected) << "offset " << offset;
    EXPECT_EQ(buf[offset + 16], 0xAA) << "wrote past the header";
    const IMHead back = LoadHead(buf + offset);
    // Comparing raw memory works because the fields fill the 16 bytes with no padding between
    // them.
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0) << "offset " << offset;
  }
}

struct BuilderCase {
  const char* name;
  std::function<uint32_t(void*)> build;
  Bytes wire;
  size_t settledBytes;  // leading bytes whose content is fixed
  DatagramKind kind;
};

TEST(DatagramTest, BuildersWriteExactHeaders) {
  // Data and key packets carry the stream id in the last field and the segment's number in uSeq;
  // the stream acknowledgements swap the two, with stream 3 in uSeq. For the stream-held ack the
  // top bit of the argument selects the form: 0x80000008 is written as stream 3 with count 8,
  // while 0 moves the 3 to the last field and leaves uSeq 0.
  const BuilderCase cases[] = {
      {"create request", [](void* p) { return BuildCreateRequest(p, 0x11223344); },
       Wire(0, 0, 0, 'C', 0x11223344, 0), 16, DGRAM_CREATE_REQUEST},
      {"create reply", [](void* p) { return BuildCreateReply(p, 0xA1B2C3D4, 77, 4074); },
       // Read back by a module, a create reply is plain data.
       Wire(0xA1B2C3D4, 0xFFFE, 0, 'S', 77, 4074), 16, DGRAM_DATA_PACKET},
      {"single, acknowledged", [](void* p) { return BuildSinglePacketHead(p, 9, 0x1234, true, 5000); },
       Wire(9, 0x1234, 0x01, 'S', 5000, 0), 16, DGRAM_SINGLE_PACKET},
      {"single, unacknowledged carries uSeq 0",
       [](void* p) { return BuildSinglePacketHead(p, 9, 0x1234, false, 5000); },
       Wire(9, 0x1234, 0x00, 'S', 0, 0), 16, DGRAM_SINGLE_PACKET},
      {"single ack", [](void* p) { return BuildSingleAck(p, 9, 0xFFFFFFFF); },
       Wire(9, 0xFFFF, 0, 'S', 0xFFFFFFFF, 0), 16, DGRAM_SINGLE_ACK},
      {"data packet", [](void* p) { return BuildDataPacketHead(p, 9, 0x77, 3, 31, false); },
       Wire(9, 0x77, 0x00, 's', 31, 3), 16, DGRAM_DATA_PACKET},
      {"data packet, resent", [](void* p) { return BuildDataPacketHead(p, 9, 0x77, 3, 0, true); },
       Wire(9, 0x77, 0x01, 's', 0, 3), 16, DGRAM_DATA_PACKET},
      {"key packet", [](void* p) { return BuildKeyPacketHead(p, 9, 0x77, 3, 32, false); },
       Wire(9, 0x77, 0x03, 's', 32, 3), 16, DGRAM_KEY_PACKET},
      {"key packet, last segment", [](void* p) { return BuildKeyPacketHead(p, 9, 0x77, 3, 0, true); },
       Wire(9, 0x77, 0x07, 's', 0, 3), 16, DGRAM_KEY_PACKET},
      {"mask ack", [](void* p) { return BuildMaskAck(p, 9, 3, 0x80000005); },
       Wire(9, 0xFFFF, 0x01, 'c', 3, 0x80000005), 16, DGRAM_MASK_ACK},
      {"slot ack", [](void* p) { return BuildSlotAck(p, 9, 3, 7); },
       Wire(9, 0xFFFF, 0x02, 'c', 3, 7), 16, DGRAM_SLOT_ACK},
      {"stream-held ack, delivered", [](void* p) { return BuildStreamHeldAck(p, 9, 3, 0x80000008); },
       Wire(9, 0xFFFF, 0x04, 'c', 3, 8), 16, DGRAM_STREAM_HELD_ACK},
      {"stream-held ack, delivered with a zero count",
       [](void* p) { return BuildStreamHeldAck(p, 9, 3, 0x80000000); }, Wire(9, 0xFFFF, 0x04, 'c', 3, 0), 16,
       DGRAM_STREAM_HELD_ACK},
      {"stream-held ack, dropped: uSeq 0 names no stream",
       [](void* p) { return BuildStreamHeldAck(p, 9, 3, 0); }, Wire(9, 0xFFFF, 0x04, 'c', 0, 3), 16,
       DGRAM_STREAM_HELD_ACK},
      {"keep-alive", [](void* p) { return BuildKeepAlive(p, 9); },
       Wire(9, 0, 0, 'S', 0, 0), 16, DGRAM_KEEPALIVE},
  };
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One guard byte on either side of the 16 header bytes, to catch a write before or after them.
    uint8_t buf[18];
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(c.build(buf + 1), 16u);  // odd address on purpose
    EXPECT_EQ(Bytes(buf + 1, buf + 1 + c.settledBytes), Bytes(c.wire.begin(), c.wire.begin() + c.settledBytes));
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_EQ(buf[17], 0xAA);
    EXPECT_EQ(Classify(buf + 1, 16), c.kind);
  }
}

TEST(DatagramTest, ClassifiesByHeader) {
  struct Case {
    Bytes wire;
    DatagramKind kind;
  };
  // The rows fix the order of the tests: create request, then command 0xFFFF, then command 0, then
  // stream id, then flag 0x02. Several rows set competing bits to prove it: flags 0x07 on an
  // acknowledgement still give a mask ack, and 0xF8 gives a single ack because the upper five bits
  // are ignored. On stream data, 0x05 lacks 0x02 and so is a plain data packet.
  const Case cases[] = {
      // Session id 0 with 'C' is a create request whatever else it says.
      {Wire(0, 0xFFFF, 0x01, 'C', 1, 2), DGRAM_CREATE_REQUEST},
      {Wire(0, 0x1234, 0x03, 'C', 0, 9), DGRAM_CREATE_REQUEST},
      // 'C' needs session id 0; id 0 needs 'C'.
      {Wire(5, 0x1234, 0, 'C', 1, 0), DGRAM_SINGLE_PACKET},
      {Wire(0, 0x1234, 0, 'S', 1, 0), DGRAM_SINGLE_PACKET},
      {Wire(0, 0, 0, 'c', 0, 0), DGRAM_KEEPALIVE},
      // Acknowledgements: 0x01, then 0x02, then 0x04, then single.
      {Wire(5, 0xFFFF, 0x01, 'c', 3, 1), DGRAM_MASK_ACK},
      {Wire(5, 0xFFFF, 0x07, 'c', 3, 1), DGRAM_MASK_ACK},
      {Wire(5, 0xFFFF, 0x02, 'c', 3, 1), DGRAM_SLOT_ACK},
      {Wire(5, 0xFFFF, 0x06, 'c', 3, 1), DGRAM_SLOT_ACK},
      {Wire(5, 0xFFFF, 0x04, 'S', 3, 1), DGRAM_STREAM_HELD_ACK},
      {Wire(5, 0xFFFF, 0xFC, 'S', 3, 1), DGRAM_STREAM_HELD_ACK},
      {Wire(5, 0xFFFF, 0x00, 'S', 3, 0), DGRAM_SINGLE_ACK},
      {Wire(5, 0xFFFF, 0xF8, 'S', 3, 0), DGRAM_SINGLE_ACK},
      // Keep-alive by usCmd alone.
      {Wire(5, 0, 0x03, 's', 3, 7), DGRAM_KEEPALIVE},
      // Data: by stream id, then by flag 0x02. 0xFFFE is a host type here.
      {Wire(5, 0xFFFE, 0, 'S', 3, 0), DGRAM_SINGLE_PACKET},
      {Wire(5, 0x0001, 0x03, 'S', 3, 0), DGRAM_SINGLE_PACKET},
      {Wire(5, 0x0001, 0x02, 's', 3, 1), DGRAM_KEY_PACKET},
      {Wire(5, 0x0001, 0x07, 's', 3, 0xFFFFFFFF), DGRAM_KEY_PACKET},
      {Wire(5, 0x0001, 0x05, 's', 3, 1), DGRAM_DATA_PACKET},
      {Wire(5, 0xFFFE, 0x00, 's', 3, 1), DGRAM_DATA_PACKET},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    EXPECT_EQ(Classify(cases[i].wire.data(), 16), cases[i].kind) << "case " << i;
    // The decoded header must give the same kind as the raw bytes; at length 16 no length rule
    // interferes.
    EXPECT_EQ(ClassifyHead(LoadHead(cases[i].wire.data())), cases[i].kind) << "case " << i;
  }
}

// Each buffer is allocated at its exact size, so under AddressSanitizer any
// read past the datagram's end fails the test.
TEST(DatagramTest, LengthLimitsNeverReadPastTheEnd) {
  const Bytes request = Wire(0, 0, 0, 'C', 1, 0);
  // The bytes are a valid create request cut short, so the length alone can explain the verdict.
  // Length 0 is included: new[] of size 0 still returns a usable non-null pointer.
  for (uint32_t len = 0; len < 16; ++len) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[len]);
    std::memcpy(buf.get(), request.data(), len);
    EXPECT_EQ(Classify(buf.get(), len), DGRAM_TOO_SHORT) << "length " << len;
  }
  // Both ends of the accepted range and their neighbours; bytes after the header are zeroed and do
  // not affect the kind.
  for (uint32_t len : {16u, 17u, 463u, 464u}) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[len]());
    std::memcpy(buf.get(), request.data(), 16);
    EXPECT_EQ(Classify(buf.get(), len), DGRAM_CREATE_REQUEST) << "length " << len;
  }
  std::unique_ptr<uint8_t[]> big(new uint8_t[465]());
  std::memcpy(big.get(), request.data(), 16);
  EXPECT_EQ(Classify(big.get(), 465), DGRAM_OVERSIZE);
  // Oversize and short datagrams are judged without touching their bytes.
  EXPECT_EQ(Classify(nullptr, 465), DGRAM_OVERSIZE);
  // Guards against a signed comparison, in which this length would be -1 and count as too short.
  EXPECT_EQ(Classify(nullptr, 0xFFFFFFFFu), DGRAM_OVERSIZE);
  EXPECT_EQ(Classify(nullptr, 0), DGRAM_TOO_SHORT);
  EXPECT_EQ(Classify(nullptr, 15), DGRAM_TOO_SHORT);
}

}  // namespace
