// SPDX-License-Identifier: MIT
// Operating-system layer. Everything the module and the network library need
// from the OS goes through these declarations, and those of Socket.h (UDP
// sockets, for the network library, the peer library and the tools),
// Process.h and ChildProcess.h (for programs: the tools, tests and
// benchmarks); the POSIX implementation lives in platform/posix/, the Win32
// one beside it in platform/win32/. Of the libraries, only the network
// library's and the peer library's own I/O loops (net/<system>/,
// client/<system>/) include an OS header outside platform/.
//
// Thread-safety: every function here may be called from any thread unless its
// comment says otherwise. The test hooks (manual clock, local-time override,
// debug-output capture) are meant to be set while no module thread runs.
#ifndef DGRAMFLOW_PLATFORM_PORT_H_
#define DGRAMFLOW_PLATFORM_PORT_H_

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include "platform/win32/PortWin32.h"
#else
#include "platform/posix/PortPosix.h"
#endif

namespace port {

// ---- Threads -------------------------------------------------------------
// An OS thread. The handle is reference counted: the thread itself holds one
// reference until it has finished, the creator holds the other, so a thread
// that ends (and closes its reference) never invalidates a handle on which
// another thread still waits.
struct Thread;
typedef void (*ThreadFunc)(void* arg);

// Starts fn(arg) on a new thread with the default stack size. Null on failure.
Thread* CreateThread(ThreadFunc fn, void* arg);
// Waits at most timeoutMs for the thread to end. True when it has ended.
bool WaitThread(Thread* thread, uint32_t timeoutMs);
// Drops the caller's reference. A thread that has ended (WaitThread said so)
// is joined first, so none of its code runs after this returns; a thread
// still running goes on, detached.
void CloseThread(Thread* thread);
// Identifier of the calling thread (for diagnostics).
uint32_t CurrentThreadId();

void Sleep(uint32_t ms);

// ---- Millisecond tick counter ------------------------------------------
// 32-bit and monotonic; it wraps after 2^32 ms. Elapsed times are computed as
// now - then in unsigned 32-bit arithmetic, which stays right across the
// wrap. Runs at the time scale (see SetTimeScale) unless the manual clock is
// on. The state is process-wide and shared by the module and the network
// library (it lives in the network library's binary, see Clock.cpp).
uint32_t GetTickCount();
inline uint32_t Elapsed(uint32_t now, uint32_t then) { return now - then; }

// Runs the tick counter (and the network library's timers) scale times faster
// than real time; 1 by default. Values <= 0 are ignored. Set it before the
// module starts; the counter stays monotonic across a change.
void SetTimeScale(double scale);
double GetTimeScale();

// Manual clock for tests: while it is on, GetTickCount returns exactly the
// value set here and moves only when AdvanceClock is called.
void SetManualClock(uint32_t tick);
void AdvanceClock(uint32_t ms);
void SetRealClock();
bool IsManualClock();

// ---- Interlocked 32-bit operations -------------------------------------
// Full-barrier read-modify-write operations, returning what the Win32
// Interlocked functions return: Exchange and ExchangeAdd the old value,
// Increment and Decrement the new one.
int32_t AtomicExchange(volatile int32_t* target, int32_t value);
int32_t AtomicExchangeAdd(volatile int32_t* target, int32_t add);
int32_t AtomicIncrement(volatile int32_t* target);
int32_t AtomicDecrement(volatile int32_t* target);
// A plain read with acquire ordering, for flags written by the operations above.
int32_t AtomicLoad(const volatile int32_t* target);

// ---- Critical sections ---------------------------------------------------
// Recursive mutual exclusion, as a Win32 critical section: the owning thread
// may enter again. On POSIX a contended Enter spins briefly before it
// sleeps, as the sections guarded are short. Not copyable.
class CCriticalSection {
 public:
  CCriticalSection();
  ~CCriticalSection();
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Enter();
  void Leave();

 private:
  NativeCriticalSection m_native;
};

// Holds a critical section for the lifetime of the object.
class CAutoLock {
 public:
  explicit CAutoLock(CCriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
  ~CAutoLock() { m_cs.Leave(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCriticalSection& m_cs;
};

// ---- Events ----------------------------------------------------------------
// An auto-reset event, as a Win32 event object created with bManualReset
// FALSE: Set leaves it signalled until one Wait takes the signal (at once if
// it is already set); a Set with nobody waiting is kept for the next Wait,
// and several Sets before a Wait count as one. Used to wake a thread that
// waits for work with a time-out. Set and Wait may be called from any
// threads at once; Wait is meant for one waiting thread. Not copyable.
class CEvent {
 public:
  CEvent();
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  void Set();
  // Waits at most timeoutMs of real time for the event; true when it was
  // signalled (and is now reset), false on the time-out.
  bool Wait(uint32_t timeoutMs);

 private:
  NativeEvent m_native;
};

// ---- Debugger output -----------------------------------------------------
// Writes text to the debugger output. On POSIX there is no debugger channel:
// the text goes to stderr while a tracer (debugger) is attached and is
// discarded otherwise, which matches what a Windows process shows.
void DebugOutput(const char* text);
// Test hook: while set, every DebugOutput text goes to hook(text, ctx) only.
typedef void (*DebugOutputHook)(const char* text, void* ctx);
void SetDebugOutputHook(DebugOutputHook hook, void* ctx);

// ---- Files and directories -------------------------------------------------
extern const char kPathSeparator;

// Full path of the process's executable file (not of this library). Returns
// its length, 0 on failure; the result is always NUL-terminated.
size_t GetExecutablePath(char* buf, size_t capacity);
// Creates one directory level; an existing directory or a failure is ignored.
void MakeDirectory(const char* path);
// path made absolute against the current directory (an absolute path is
// copied as it is) into out, NUL-terminated. Returns its length; 0 when path
// is empty or the result does not fit into capacity (out is then "").
size_t AbsolutePath(const char* path, char* out, size_t capacity);
// The value of the process's environment variable name, NUL-terminated in
// buf. Returns its length: 0 when it is not set (or empty); a length of
// capacity or more means it did not fit and buf holds "".
size_t ReadEnvironment(const char* name, char* buf, size_t capacity);

typedef intptr_t FileHandle;
const FileHandle kInvalidFile = -1;
// Opens (or creates, with normal attributes) a file for appending writes.
FileHandle OpenForAppend(const char* path);
// One write call of len bytes at the end of the file. True when all were written.
bool WriteOnce(FileHandle file, const void* data, size_t len);
void CloseFile(FileHandle file);

// ---- Local date and time -------------------------------------------------
struct LocalDateTime {
  int year;    // four digits
  int month;   // 1-12
  int day;     // 1-31
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-59
};
void GetLocalDateTime(LocalDateTime* out);
// Test hook: while set (non-null), GetLocalDateTime returns a copy of *fixed.
void SetLocalDateTimeOverride(const LocalDateTime* fixed);
// The system's local time, whatever the override says.
void SystemLocalDateTime(LocalDateTime* out);

// Seconds since the epoch (the runtime's calendar time).
uint32_t CalendarTime();

// ---- Memory pages ----------------------------------------------------------
// Size of a page of virtual memory.
size_t PageSize();
// Lets the system take back the physical pages of [p, p + bytes), which
// must be whole pages of memory that the caller owns and no longer needs the
// contents of: the addresses stay valid, and a page touched again comes back
// zero-filled (POSIX) or with undefined contents (Windows). False when the
// system refused; the memory is then as it was.
bool DiscardPages(void* p, size_t bytes);
// DiscardPages on the whole pages that lie inside [pBegin, pEnd): the pages
// that the range only touches at its ends keep their contents.
inline void DiscardWholePages(const void* pBegin, const void* pEnd) {
  const uintptr_t page = PageSize();
  const uintptr_t from = (reinterpret_cast<uintptr_t>(pBegin) + page - 1) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(pEnd) & ~(page - 1);
  if (to > from) DiscardPages(reinterpret_cast<void*>(from), to - from);
}

// ---- Pseudo-random numbers -----------------------------------------------
// A generator whose state is per thread, values 0 to 32767. A thread that
// never seeded it starts from seed 1. Predictable by design: for choices
// that nobody outside gains by foreseeing (the send thread of a session).
void SeedRandom(uint32_t seed);
int Random();

// ---- Unpredictable numbers ---------------------------------------------
// Fills uLen bytes from the operating system's cryptographic generator
// (getrandom, or /dev/urandom where the kernel lacks it; BCryptGenRandom on
// Windows): numbers that a remote party cannot foresee from any number it
// has seen. One system call per call: callers draw in blocks (see
// runtime/SystemRandom.h). False, with the buffer's contents unspecified,
// when the system gives nothing.
bool FillSystemRandom(void* pBuffer, size_t uLen);
// Test hook: while set, FillSystemRandom fills the buffer through
// hook(buffer, len, ctx) and returns true (so a fuzz input replays with
// the same session ids). Null restores the system generator.
typedef void (*SystemRandomHook)(void* pBuffer, size_t uLen, void* ctx);
void SetSystemRandomHook(SystemRandomHook hook, void* ctx);

}  // namespace port

#endif  // DGRAMFLOW_PLATFORM_PORT_H_
