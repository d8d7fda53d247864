// SPDX-License-Identifier: MIT
// POSIX failure guard: sigsetjmp/siglongjmp with a per-thread stack of jump
// points, and handlers for SIGSEGV, SIGBUS, SIGFPE and SIGILL that run on the
// thread's alternate signal stack when it has one.
//
// Each shared library built with the OS layer carries its own copy of this
// file; the module's library is the one whose guarded calls install the
// handlers. A process-wide handler must not outlive the code it points to:
// when the library that installed it is unloaded (a host's dlclose, or the
// end of the process), the handlers that were there before are put back.
#include "platform/FailureGuard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace port {
namespace {

struct JumpPoint {
  sigjmp_buf env;
  JumpPoint* prev;
};

// Innermost active guard of this thread. initial-exec keeps the access in the
// signal handler free of any lazy TLS allocation.
__attribute__((tls_model("initial-exec"))) thread_local JumpPoint* t_top = nullptr;

const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
const int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
struct sigaction g_previous[kSignalCount];
pthread_once_t g_installOnce = PTHREAD_ONCE_INIT;
bool g_bInstalled = false;  // written once, under g_installOnce

int SignalIndex(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

void OnFault(int sig, siginfo_t* info, void* uctx) {
  JumpPoint* top = t_top;
  if (top != nullptr) {
    t_top = top->prev;
    // Leave the handler with the signal mask of the interrupted code, which
    // the kernel saved in the context (the jump point does not save it).
    if (uctx != nullptr) pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(uctx)->uc_sigmask, nullptr);
    siglongjmp(top->env, 1);
  }
  // Not ours: hand the fault to whoever had it before.
  const int i = SignalIndex(sig);
  const struct sigaction& prev = g_previous[i];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction != nullptr) {
      prev.sa_sigaction(sig, info, uctx);
      return;
    }
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  // Default action: restore it and return; the faulting instruction runs
  // again and the process ends as it would have without us. (Ignoring a
  // fault would loop forever, so an ignored fault is treated as default.)
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (info != nullptr && info->si_code <= 0) raise(sig);  // sent, not raised by the CPU
}

void InstallOnce() {
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = OnFault;
    // On the alternate stack where the thread has one: a fault that comes
    // from an exhausted stack leaves no room on it for the handler.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(kSignals[i], &sa, &g_previous[i]);
  }
  g_bInstalled = true;
}

// Runs when the binary that holds this copy is unloaded; the module's
// threads have ended by then (the host released the module), and its unload
// hook calls nothing guarded. A handler that is no longer ours (installed
// after ours by someone else) is left alone: it is not ours to remove.
__attribute__((destructor)) void RestorePreviousHandlers() {
  if (!g_bInstalled) return;
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction current;
    if (sigaction(kSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnFault) sigaction(kSignals[i], &g_previous[i], nullptr);
  }
}

// The handler's own frame is small, but a fault that is not ours goes on to
// the previous handler (a host's, a sanitizer's report) on the same stack.
size_t FaultStackSize(size_t page) {
  size_t size = 64 * 1024;
#if defined(_SC_SIGSTKSZ)
  const long wanted = sysconf(_SC_SIGSTKSZ);  // what the CPU's signal frame needs
  if (wanted > 0 && 4 * static_cast<size_t>(wanted) > size) size = 4 * static_cast<size_t>(wanted);
#endif
  return (size + page - 1) / page * page;
}

}  // namespace

CFaultStack::CFaultStack() : m_pBase(nullptr), m_uSize(0) {
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = FaultStackSize(page);
  void* base = mmap(nullptr, page + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return;
  // The page below the stack stays inaccessible: a handler that overruns the
  // alternate stack faults instead of writing over whatever lies there.
  stack_t ss;
  ss.ss_sp = static_cast<char*>(base) + page;
  ss.ss_size = size;
  ss.ss_flags = 0;
  if (mprotect(base, page, PROT_NONE) != 0 || sigaltstack(&ss, nullptr) != 0) {
    munmap(base, page + size);
    return;
  }
  m_pBase = base;
  m_uSize = page + size;
}

CFaultStack::~CFaultStack() {
  if (m_pBase == nullptr) return;
  stack_t current;
  const char* ours = static_cast<char*>(m_pBase);
  if (sigaltstack(nullptr, &current) == 0 && static_cast<char*>(current.ss_sp) > ours &&
      static_cast<char*>(current.ss_sp) < ours + m_uSize) {
    stack_t off;
    memset(&off, 0, sizeof(off));
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  munmap(m_pBase, m_uSize);
}

void InstallFaultHandlers() { pthread_once(&g_installOnce, InstallOnce); }

bool CallGuarded(GuardedFunc fn, void* arg) {
  InstallFaultHandlers();
  JumpPoint jp;
  jp.prev = t_top;
  // volatile: the value must survive the jump back.
  volatile bool ok = false;
  // The signal mask is not saved here, which would cost a system call on
  // every guarded call (two per datagram); the fault handler restores the
  // interrupted code's mask itself before it jumps back.
  if (sigsetjmp(jp.env, 0) == 0) {
    t_top = &jp;
    try {
      fn(arg);
      ok = true;
    } catch (...) {
    }
    t_top = jp.prev;
  }
  // After a fault the handler has already popped this jump point.
  return ok;
}

}  // namespace port
