// SPDX-License-Identifier: MIT
// The byte total of every pool chunk in the process and the memory-log lines
// that report pool growth. Shared by all pool kinds.
//
// Thread-safety: g_lPoolAllSize changes only by interlocked exchange-add and
// is read only for the log lines; the functions may run on any thread.
#ifndef DGRAMFLOW_RUNTIME_POOLSTATS_H_
#define DGRAMFLOW_RUNTIME_POOLSTATS_H_

#include <cstdint>

// Bytes of all chunks that all pools have allocated; never decreased.
extern volatile int32_t g_lPoolAllSize;

// Adds a new chunk of `size` bytes to g_lPoolAllSize and writes the chunk
// line "<name> alloc size:<size> blocksize:<blockSize> allSize:<total before>"
// to the memory log.
void LogPoolChunk(const char* name, uint32_t size, uint32_t blockSize);

// Writes an over-count warning line with the current total, unchanged.
void LogPoolOverCount(const char* name, uint32_t count, uint32_t blockSize);

#endif  // DGRAMFLOW_RUNTIME_POOLSTATS_H_
