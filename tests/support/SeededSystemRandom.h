// SPDX-License-Identifier: MIT
// CSeededSystemRandom: while it lives, port::FillSystemRandom gives a fixed
// sequence drawn from its seed instead of the system's numbers, so that a
// run whose course depends on session ids and window starts (a fuzz input)
// replays exactly.
//
// Threading: one at a time in a process, set up and torn down while no
// module thread runs; the module then draws from it on one thread.
#ifndef DGRAMFLOW_TESTS_SUPPORT_SEEDEDSYSTEMRANDOM_H_
#define DGRAMFLOW_TESTS_SUPPORT_SEEDEDSYSTEMRANDOM_H_

#include <cstddef>
#include <cstdint>

#include "platform/Port.h"

namespace testutil {

class CSeededSystemRandom {
 public:
  explicit CSeededSystemRandom(uint64_t uSeed) : m_uState(uSeed) { port::SetSystemRandomHook(&Fill, this); }
  ~CSeededSystemRandom() { port::SetSystemRandomHook(nullptr, nullptr); }
  CSeededSystemRandom(const CSeededSystemRandom&) = delete;
  CSeededSystemRandom& operator=(const CSeededSystemRandom&) = delete;

 private:
  // splitmix64, one byte of each output.
  static void Fill(void* pBuffer, size_t uLen, void* pCtx) {
    CSeededSystemRandom* self = static_cast<CSeededSystemRandom*>(pCtx);
    unsigned char* out = static_cast<unsigned char*>(pBuffer);
    for (size_t i = 0; i < uLen; ++i) {
      uint64_t z = (self->m_uState += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      out[i] = static_cast<unsigned char>(z ^ (z >> 31));
    }
  }

  uint64_t m_uState;
};

}  // namespace testutil

#endif  // DGRAMFLOW_TESTS_SUPPORT_SEEDEDSYSTEMRANDOM_H_
