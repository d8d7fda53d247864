// SPDX-License-Identifier: MIT
#include "runtime/PoolStats.h"

#include "platform/Port.h"
#include "runtime/LogFile.h"

volatile int32_t g_lPoolAllSize = 0;

namespace {
const char kPoolLine[] = "%s alloc size:%d blocksize:%d allSize:%d ";
}

void LogPoolChunk(const char* name, uint32_t size, uint32_t blockSize) {
  // Chunks of 4096 and then 8192 bytes log allSize 0, then 4096.
  const int32_t before = port::AtomicExchangeAdd(&g_lPoolAllSize, static_cast<int32_t>(size));
  LogPrintf(&g_MemoryLog, kPoolLine, name, static_cast<int>(size), static_cast<int>(blockSize),
            static_cast<int>(before));
}

// The count goes into the "alloc size" column.
void LogPoolOverCount(const char* name, uint32_t count, uint32_t blockSize) {
  LogPrintf(&g_MemoryLog, kPoolLine, name, static_cast<int>(count), static_cast<int>(blockSize),
            static_cast<int>(port::AtomicLoad(&g_lPoolAllSize)));
}
