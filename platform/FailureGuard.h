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
// A fault unwinds nothing: objects with destructors that live between the
// guard and the fault are abandoned, as with the structured exception
// handling this replaces. Guarded code keeps such state out of the way.
//
// Thread-safety: callable from any thread.
#ifndef DGRAMFLOW_PLATFORM_FAILUREGUARD_H_
#define DGRAMFLOW_PLATFORM_FAILUREGUARD_H_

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

// Installs the fault handlers now (CallGuarded does it on first use). Nothing
// to install on Win32.
void InstallFaultHandlers();

}  // namespace port

#endif  // DGRAMFLOW_PLATFORM_FAILUREGUARD_H_
