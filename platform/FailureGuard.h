// SPDX-License-Identifier: MIT
// Runs a call so that any failure inside it - a C++ exception of any type or
// a hardware fault (invalid memory access, integer division by zero, illegal
// instruction) - ends the call instead of the process.
//
// On POSIX, hardware faults are caught by signal handlers that jump back to
// the innermost active guard of the faulting thread. Guards nest; each thread
// has its own stack of them. A fault on a thread with no active guard goes to
// the handler that was in place before ours (by default the process dies as
// usual). The handlers are installed at the first guarded call, never at
// load, so a host keeps control of its process until it uses the module.
//
// On Win32 each guarded call links an exception registration record into the
// thread's handler chain, as __try/__except does: handlers inside the guard
// keep the first chance, exceptions that none of them handles (faults, and
// software exceptions such as a foreign C++ exception) end the call, and
// nothing is installed outside a guarded call.
//
// A stack overflow is a fault like the others. On POSIX the fault handlers
// run on an alternate signal stack (CFaultStack, which every thread that
// platform/ starts has), since the thread's own stack has no room left for
// them; on Win32 the guard puts the stack's guard page back after it caught
// the overflow, so that the next one is caught too.
//
// A fault unwinds nothing: objects with destructors that live between the
// guard and the fault are abandoned, as with the structured exception
// handling this replaces. Guarded code keeps such state out of the way.
//
// Thread-safety: callable from any thread.
#ifndef DGRAMFLOW_PLATFORM_FAILUREGUARD_H_
#define DGRAMFLOW_PLATFORM_FAILUREGUARD_H_

#include <cstddef>
#include <type_traits>

namespace port {

typedef void (*GuardedFunc)(void* arg);

// Calls fn(arg). True when it returned normally, false when it failed.
bool CallGuarded(GuardedFunc fn, void* arg);

// Same for any callable object.
template <class F>
bool CallGuarded(F&& f) {
  return CallGuarded([](void* p) { (*static_cast<typename std::remove_reference<F>::type*>(p))(); },
                     static_cast<void*>(&f));
}

// An alternate signal stack for the calling thread's fault handlers, from
// construction to destruction, on the same thread: 64 KiB (more if the
// system asks for more) with an inaccessible page below it. A thread that
// already has an alternate stack (a sanitizer runtime's, a host's) keeps it
// and this object does nothing. No effect on Win32.
class CFaultStack {
 public:
  CFaultStack();
  ~CFaultStack();
  CFaultStack(const CFaultStack&) = delete;
  CFaultStack& operator=(const CFaultStack&) = delete;

  // Whether this object set the thread's alternate stack up.
  bool IsOwn() const { return m_pBase != nullptr; }

 private:
  void* m_pBase;   // the mapping, its inaccessible page first; null if none
  size_t m_uSize;  // bytes mapped
};

// Installs the fault handlers now (CallGuarded does it on first use). Nothing
// to install on Win32.
void InstallFaultHandlers();

}  // namespace port

#endif  // DGRAMFLOW_PLATFORM_FAILUREGUARD_H_
