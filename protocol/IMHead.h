// SPDX-License-Identifier: MIT
// IMHead: the 16-byte header at the start of every datagram, and the values
// its fields take on the wire.
//
// The layout, the IM_* values and LoadHead/StoreHead are the public ones of
// include/PacketHeader.h, which hosts compile against: the module reads and
// writes the wire by exactly what it publishes. The wire is little-endian
// with no padding; on little-endian machines (x86, x86-64) the struct's
// bytes are the wire bytes. Datagram bytes arrive and leave in plain byte
// buffers with no alignment promise, so code never casts a buffer to
// IMHead*: it copies the header out with LoadHead and back with StoreHead.
// (The request-record codes CMD_* of the send threads are a different
// numbering from the IM_CMD_* values.)
//
// Thread-safety: plain values and pure functions; safe from any thread.
#ifndef DGRAMFLOW_PROTOCOL_IMHEAD_H_
#define DGRAMFLOW_PROTOCOL_IMHEAD_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "PacketHeader.h"

#endif  // DGRAMFLOW_PROTOCOL_IMHEAD_H_
