// Runs a call so that any failure inside it - a C++ exception of any type or
// a hardware fault (invalid memory access, integer division by zero, illegal
// instruction) - ends the call instead of the process.
//
// Hardware faults are caught by signal handlers (POSIX) or a vectored
// exception handler (Win32) that jump back to the innermost active guard of
// the faulting thread. Guards nest; each thread has its own stack of them. A
// fault on a thread with no active guard goes to the handler that was in
// place before ours (by default the process dies as usual). The handlers are
// installed at the first guarded call, never at load, so a host keeps control
// of its process until it uses the module.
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

// Installs the fault handlers now (CallGuarded does it on first use).
void InstallFaultHandlers();

}  // namespace port

#endif  // DGRAMFLOW_PLATFORM_FAILUREGUARD_H_
