// SPDX-License-Identifier: MIT
// CSystemRandom: unpredictable numbers from the operating system's
// cryptographic generator (port::FillSystemRandom), drawn in blocks of
// kWords words so that a number costs a copy, not a system call: at two
// numbers per new session, one call per 64 sessions.
//
// Used where a remote party must not foresee a number from those it has
// seen: the random part of session ids, the window starts of create
// replies, the order in which free session objects are handed out, the
// secret of the address hashing.
//
// Should the system give nothing (which no supported system does), the
// block is refilled from a mix of the clock and the previous block, which
// is not unpredictable, and "CSystemRandom::Refill System Generator Fail"
// goes to the general log once per generator.
//
// Threading: none of its own; each generator belongs to one owner that
// uses it on one thread at a time (a session table: the port's receive
// thread, after the module's thread has built it).
#ifndef DGRAMFLOW_RUNTIME_SYSTEMRANDOM_H_
#define DGRAMFLOW_RUNTIME_SYSTEMRANDOM_H_

#include <cstdint>

class CSystemRandom {
 public:
  enum : uint32_t { kWords = 128 };

  CSystemRandom();
  CSystemRandom(const CSystemRandom&) = delete;
  CSystemRandom& operator=(const CSystemRandom&) = delete;

  // 32 unpredictable bits.
  uint32_t Next() {
    if (m_uNext == kWords) Refill();
    return m_uWords[m_uNext++];
  }
  // Uniform in [0, uBound); uBound must not be 0. Exact: a draw from the
  // few values that would favour some results is drawn again.
  uint32_t Below(uint32_t uBound);

 private:
  void Refill();

  uint32_t m_uWords[kWords];
  uint32_t m_uNext;  // the next word to hand out; kWords: refill first
  bool m_bFailLogged;
};

#endif  // DGRAMFLOW_RUNTIME_SYSTEMRANDOM_H_
