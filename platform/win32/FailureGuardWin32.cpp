// SPDX-License-Identifier: MIT
// Win32 failure guard for 32-bit x86.
//
// The compiler has no __try/__except, so CallGuarded builds what they build:
// an exception registration record on its own stack frame, linked at the head
// of the thread's handler chain (fs:[0]) for the length of the call. Windows
// offers an exception to the handlers of that chain from the innermost
// outwards, so code running inside the guard (the host's own __try blocks,
// its C++ catch handlers, the system's internal ones such as those of
// IsBadReadPtr or OutputDebugStringA) keeps the first chance, exactly as with
// __try/__except. Only an exception that nothing inside the guard handles
// reaches our record. Its handler unwinds the inner frames (their termination
// handlers and the host's destructors run), leaving our record at the head of
// the chain, and jumps back into CallGuarded, which unlinks the record.
//
// Every exception code is taken, as __except(EXCEPTION_EXECUTE_HANDLER)
// takes it: access violations, division by zero, illegal instructions, and
// software exceptions nobody caught, such as a C++ exception thrown by a host
// built with Microsoft's compiler. Our own C++ exceptions do not use the
// handler chain (DWARF unwinding); the try/catch below takes them.
//
// A process-wide (vectored) handler would see every exception before the
// frames inside the guard and so take exceptions that those frames would have
// handled; a frame record has no such effect and leaves nothing installed
// outside a guarded call. A fault outside any guard never meets our record and
// goes where it would have gone without us.
#include "platform/FailureGuard.h"

#include <malloc.h>  // _resetstkoflw
#include <windows.h>

#if !defined(__i386__)
#error "the Win32 failure guard links frame records into the x86 handler chain"
#endif

namespace port {
namespace {

struct GuardFrame {
  EXCEPTION_REGISTRATION_RECORD record;  // first: the chain points at it
  // __builtin_setjmp buffer. The compiler's own jump leaves the handler
  // chain to us; the runtime's longjmp would run an unwind of its own.
  void* jump[5];
  DWORD code;  // the exception caught, 0 before
};

// The head of the chain is the first word of the thread's information block,
// fs:[0] (NT_TIB::ExceptionList).
EXCEPTION_REGISTRATION_RECORD* ChainHead() {
  EXCEPTION_REGISTRATION_RECORD* head;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(head) : : "memory");
  return head;
}

void SetChainHead(EXCEPTION_REGISTRATION_RECORD* record) {
  __asm__ volatile("movl %0, %%fs:0" : : "r"(record) : "memory");
}

}  // namespace
}  // namespace port

// RtlUnwind(target, 0, exception, 0) with EBX, ESI, EDI and EBP kept: on x86
// Windows RtlUnwind does not promise to preserve them (the C runtime's own
// unwind helper wraps it the same way). cdecl, file-local.
extern "C" void DgfUnwindTo(EXCEPTION_REGISTRATION_RECORD* target, EXCEPTION_RECORD* exception);
__asm__(
    ".text\n"
    "_DgfUnwindTo:\n\t"
    "pushl %ebp\n\t"
    "pushl %ebx\n\t"
    "pushl %esi\n\t"
    "pushl %edi\n\t"
    "pushl $0\n\t"          // ReturnValue
    "pushl 28(%esp)\n\t"    // ExceptionRecord: the second argument
    "pushl $0\n\t"          // TargetIp (unused on x86: RtlUnwind returns)
    "pushl 32(%esp)\n\t"    // TargetFrame: the first argument
    "call _RtlUnwind@16\n\t"
    "popl %edi\n\t"
    "popl %esi\n\t"
    "popl %ebx\n\t"
    "popl %ebp\n\t"
    "ret\n");

namespace port {
namespace {

EXCEPTION_DISPOSITION NTAPI OnException(EXCEPTION_RECORD* exception, void* establisher, CONTEXT*, void*) {
  // Called again while some handler unwinds the stack: nothing to clean up.
  if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  GuardFrame* frame = static_cast<GuardFrame*>(establisher);
  frame->code = exception->ExceptionCode;
  // Unwinds every record inside ours and returns here with ours at the head.
  DgfUnwindTo(&frame->record, exception);
  __builtin_longjmp(frame->jump, 1);
}

// Separate from CallGuarded so that the try block and the jump buffer never
// share a frame.
__attribute__((noinline)) bool CallCatchingCxx(GuardedFunc fn, void* arg) {
  try {
    fn(arg);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void InstallFaultHandlers() {}

// The guard handles a stack overflow on the thread's own stack.
CFaultStack::CFaultStack() : m_pBase(nullptr), m_uSize(0) {}
CFaultStack::~CFaultStack() {}

bool CallGuarded(GuardedFunc fn, void* arg) {
  GuardFrame frame;
  frame.code = 0;
  volatile bool ok = false;
  if (__builtin_setjmp(frame.jump) == 0) {
    frame.record.Next = ChainHead();
    frame.record.Handler = OnException;
    SetChainHead(&frame.record);
    ok = CallCatchingCxx(fn, arg);
  }
  // Normal return, or back from OnException: our record is the head.
  SetChainHead(frame.record.Next);
  // The overflow turned the stack's guard page into an ordinary one. Back
  // here the stack is shallow again: make a guard page of it once more, or
  // the next overflow on this thread would end the process unannounced.
  if (!ok && frame.code == EXCEPTION_STACK_OVERFLOW) _resetstkoflw();
  return ok;
}

}  // namespace port
