// SPDX-License-Identifier: MIT
// The numbers both ends of the wire work by, beyond the header's own
// (include/PacketHeader.h: IM_HEAD_SIZE, IM_MAX_PAYLOAD, IM_MAX_DATAGRAM):
// how long a segment may be in each direction, how much one push may send,
// how many streams a session takes at once, and when the module resends.
// The module's receive and send paths and the peer library take them from
// here, so that the two sides cannot drift apart.
//
// Thread-safety: constants.
#ifndef DGRAMFLOW_PROTOCOL_WIRERULES_H_
#define DGRAMFLOW_PROTOCOL_WIRERULES_H_

#include <cstdint>

// Data packets of one segment (its key packet not counted), at most: a peer
// sends segments of up to 8 (the module holds 8 slots and ignores data
// packets beyond), the module sends segments of up to 32.
constexpr uint32_t kPeerSegmentDataPackets = 8;
constexpr uint32_t kModuleSegmentDataPackets = 32;

// Bytes of one push, at most: 64 KiB, cut into packets of IM_MAX_PAYLOAD.
constexpr uint32_t kStreamMaxBytes = 65536;

// Streams from a peer that the module reassembles at once per session; a
// peer keeps no more in flight.
constexpr uint32_t kStreamsInProgress = 6;

// The module resends an unacknowledged single packet every 4000 ms, 5 times,
// then gives it up; a segment of a stream has 5 firings of 3000 ms.
constexpr uint32_t kPacketResendMs = 4000;
constexpr uint32_t kPacketResends = 5;
constexpr uint32_t kSegmentTimerMs = 3000;
constexpr uint32_t kSegmentTimerFirings = 5;

// A key packet repeated within this time of its segment's end is taken as
// provisional by the module: longer than a round trip on the links served,
// shorter than any resend of the peer library.
constexpr uint32_t kKeyRepeatMs = 500;

#endif  // DGRAMFLOW_PROTOCOL_WIRERULES_H_
