// SPDX-License-Identifier: MIT
// Win32 implementation of platform/Port.h (everything but the tick counter,
// which lives in platform/Clock.cpp).
#include "platform/Port.h"

#include <windows.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <new>

namespace port {

// ---- Threads -------------------------------------------------------------

// The kernel handle is closed with the last reference, so a thread that ends
// never closes a handle on which its creator still waits.
struct Thread {
  HANDLE handle;
  ThreadFunc fn;
  void* arg;
  volatile LONG refs;  // the creator's and the running thread's
};

static void ReleaseThreadRef(Thread* t) {
  if (InterlockedDecrement(&t->refs) == 0) {
    CloseHandle(t->handle);
    delete t;
  }
}

static DWORD WINAPI ThreadTrampoline(LPVOID p) {
  Thread* t = static_cast<Thread*>(p);
  t->fn(t->arg);
  ReleaseThreadRef(t);
  return 0;
}

Thread* CreateThread(ThreadFunc fn, void* arg) {
  Thread* t = new (std::nothrow) Thread;
  if (t == nullptr) return nullptr;
  t->fn = fn;
  t->arg = arg;
  t->refs = 2;
  // Suspended until the handle is stored: the thread may be the last to drop
  // its reference, and then it closes that handle.
  t->handle = ::CreateThread(nullptr, 0, ThreadTrampoline, t, CREATE_SUSPENDED, nullptr);
  if (t->handle == nullptr) {
    delete t;
    return nullptr;
  }
  ResumeThread(t->handle);
  return t;
}

bool WaitThread(Thread* t, uint32_t timeoutMs) {
  if (t == nullptr) return true;
  return WaitForSingleObject(t->handle, timeoutMs) == WAIT_OBJECT_0;
}

void CloseThread(Thread* t) {
  if (t != nullptr) ReleaseThreadRef(t);
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

void Sleep(uint32_t ms) { ::Sleep(ms); }

// ---- Interlocked ---------------------------------------------------------

static_assert(sizeof(LONG) == sizeof(int32_t), "LONG is 32 bits");

static volatile LONG* AsLong(volatile int32_t* p) { return reinterpret_cast<volatile LONG*>(p); }

int32_t AtomicExchange(volatile int32_t* p, int32_t v) { return InterlockedExchange(AsLong(p), v); }
int32_t AtomicExchangeAdd(volatile int32_t* p, int32_t add) { return InterlockedExchangeAdd(AsLong(p), add); }
int32_t AtomicIncrement(volatile int32_t* p) { return InterlockedIncrement(AsLong(p)); }
int32_t AtomicDecrement(volatile int32_t* p) { return InterlockedDecrement(AsLong(p)); }
int32_t AtomicLoad(const volatile int32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

// ---- Critical sections ---------------------------------------------------

static_assert(sizeof(NativeCriticalSection) == sizeof(CRITICAL_SECTION), "critical section storage size");
static_assert(alignof(NativeCriticalSection) >= alignof(CRITICAL_SECTION), "critical section storage alignment");

static CRITICAL_SECTION* AsCs(NativeCriticalSection* p) { return reinterpret_cast<CRITICAL_SECTION*>(p); }

CCriticalSection::CCriticalSection() { InitializeCriticalSection(AsCs(&m_native)); }
CCriticalSection::~CCriticalSection() { DeleteCriticalSection(AsCs(&m_native)); }
void CCriticalSection::Enter() { EnterCriticalSection(AsCs(&m_native)); }
void CCriticalSection::Leave() { LeaveCriticalSection(AsCs(&m_native)); }

// ---- Events ----------------------------------------------------------------

// An auto-reset event object. A failed CreateEventA leaves a null handle:
// Set does nothing and Wait then sleeps out its time-out, as a poll would.
CEvent::CEvent() { m_native.handle = CreateEventA(nullptr, FALSE, FALSE, nullptr); }

CEvent::~CEvent() {
  if (m_native.handle != nullptr) CloseHandle(m_native.handle);
}

void CEvent::Set() {
  if (m_native.handle != nullptr) SetEvent(m_native.handle);
}

bool CEvent::Wait(uint32_t timeoutMs) {
  if (m_native.handle == nullptr) {
    ::Sleep(timeoutMs);
    return false;
  }
  return WaitForSingleObject(m_native.handle, timeoutMs) == WAIT_OBJECT_0;
}

// ---- Debugger output -----------------------------------------------------

static std::atomic<DebugOutputHook> g_debugHook{nullptr};
static std::atomic<void*> g_debugHookCtx{nullptr};

void DebugOutput(const char* text) {
  if (text == nullptr) return;
  DebugOutputHook hook = g_debugHook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(text, g_debugHookCtx.load(std::memory_order_acquire));
    return;
  }
  OutputDebugStringA(text);
}

void SetDebugOutputHook(DebugOutputHook hook, void* ctx) {
  g_debugHookCtx.store(ctx, std::memory_order_release);
  g_debugHook.store(hook, std::memory_order_release);
}

// ---- Files and directories -------------------------------------------------

const char kPathSeparator = '\\';

size_t GetExecutablePath(char* buf, size_t capacity) {
  if (buf == nullptr || capacity == 0) return 0;
  const DWORD cap = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
  const DWORD n = GetModuleFileNameA(nullptr, buf, cap);
  // n == cap: the path was cut short; a shortened path would put the logs
  // somewhere else, so report a failure.
  if (n == 0 || n >= cap) {
    buf[0] = '\0';
    return 0;
  }
  return n;
}

void MakeDirectory(const char* path) { (void)CreateDirectoryA(path, nullptr); }

size_t AbsolutePath(const char* path, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  out[0] = '\0';
  if (path == nullptr || path[0] == '\0') return 0;
  const DWORD cap = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
  const DWORD n = GetFullPathNameA(path, cap, out, nullptr);
  // n >= cap: the size the result would need; it was not written.
  if (n == 0 || n >= cap) {
    out[0] = '\0';
    return 0;
  }
  return n;
}

size_t ReadEnvironment(const char* name, char* buf, size_t capacity) {
  if (buf == nullptr || capacity == 0) return 0;
  buf[0] = '\0';
  const DWORD cap = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
  const DWORD n = GetEnvironmentVariableA(name, buf, cap);
  // n >= cap: the size the value needs, its terminator included.
  if (n >= cap) {
    buf[0] = '\0';
    return n;
  }
  return n;
}

// Append-only access: every WriteFile goes to the current end of the file.
// Local NTFS volumes make each such write one unit, but not every file system
// does (network shares; Wine, which seeks to the end and then writes), so a
// write also holds an exclusive lock on one byte far past any data, which
// orders the writers of all handles and processes without touching the
// contents. Read access is there because locking needs read or write-data
// access.
FileHandle OpenForAppend(const char* path) {
  HANDLE h = CreateFileA(path, FILE_APPEND_DATA | FILE_READ_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(h);
}

bool WriteOnce(FileHandle file, const void* data, size_t len) {
  if (file == kInvalidFile || len > MAXDWORD) return false;
  HANDLE h = reinterpret_cast<HANDLE>(file);
  OVERLAPPED lockAt = {};
  lockAt.OffsetHigh = 0x7FFFFFFF;
  // Without lock support the write goes ahead alone.
  const BOOL locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockAt);
  DWORD written = 0;
  const BOOL ok = WriteFile(h, data, static_cast<DWORD>(len), &written, nullptr);
  if (locked) UnlockFileEx(h, 0, 1, 0, &lockAt);
  return ok && written == len;
}

void CloseFile(FileHandle file) {
  if (file != kInvalidFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

// ---- Local date and time -------------------------------------------------

void SystemLocalDateTime(LocalDateTime* out) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  out->year = st.wYear;
  out->month = st.wMonth;
  out->day = st.wDay;
  out->hour = st.wHour;
  out->minute = st.wMinute;
  out->second = st.wSecond;
}

// ---- Memory pages ----------------------------------------------------------

size_t PageSize() {
  static const size_t page = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize != 0 ? static_cast<size_t>(info.dwPageSize) : static_cast<size_t>(4096);
  }();
  return page;
}

// MEM_RESET tells the system that the pages' contents are no longer needed
// (they are not written to the paging file); unlocking pages that are not
// locked takes them out of the working set at once, which is what the
// resident figures show. The unlock reports ERROR_NOT_LOCKED by design.
bool DiscardPages(void* p, size_t bytes) {
  if (bytes == 0) return true;
  if (VirtualAlloc(p, bytes, MEM_RESET, PAGE_READWRITE) == nullptr) return false;
  VirtualUnlock(p, bytes);
  return true;
}

// ---- Pseudo-random numbers -----------------------------------------------

// The C runtime's generator keeps its state per thread on Windows, starts
// from seed 1 on every thread and returns 0 to 32767.
static_assert(RAND_MAX == 0x7FFF, "runtime generator range");

void SeedRandom(uint32_t seed) { srand(seed); }
int Random() { return rand(); }

}  // namespace port
