// SPDX-License-Identifier: MIT
// Guarded: the module's failure guard. Every call into the host and every
// periodic step runs through it: a failure inside (any C++ exception or a
// hardware fault) writes one fixed line, naming the class and method, to the
// general log, and the caller goes on.
//
// Thread-safety: callable from any thread.
#ifndef DGRAMFLOW_RUNTIME_GUARD_H_
#define DGRAMFLOW_RUNTIME_GUARD_H_

#include "platform/FailureGuard.h"
#include "runtime/LogFile.h"

// Runs f(); on failure writes failLine to the general log. True when f
// returned normally.
template <class F>
inline bool Guarded(const char* failLine, F&& f) {
  if (port::CallGuarded(f)) return true;
  WriteLine(&g_GeneralLog, failLine);
  return false;
}

#endif  // DGRAMFLOW_RUNTIME_GUARD_H_
