// SPDX-License-Identifier: MIT
// POSIX implementation of platform/Port.h (everything but the tick counter,
// which lives in platform/Clock.cpp).
#include "platform/Port.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/FailureGuard.h"

namespace port {

// ---- Threads -------------------------------------------------------------

// Fills *out with now + ms on the monotonic clock.
static void MonotonicDeadline(uint32_t ms, timespec* out) {
  clock_gettime(CLOCK_MONOTONIC, out);
  out->tv_sec += ms / 1000;
  out->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (out->tv_nsec >= 1000000000L) {
    out->tv_sec += 1;
    out->tv_nsec -= 1000000000L;
  }
}

struct Thread {
  pthread_t tid;
  ThreadFunc fn;
  void* arg;
  pthread_mutex_t mu;
  pthread_cond_t cv;
  bool done;
  int refs;  // guarded by mu: the creator's and the running thread's
};

static void ReleaseThreadRef(Thread* t) {
  pthread_mutex_lock(&t->mu);
  const int left = --t->refs;
  pthread_mutex_unlock(&t->mu);
  if (left == 0) {
    pthread_cond_destroy(&t->cv);
    pthread_mutex_destroy(&t->mu);
    delete t;
  }
}

static void* ThreadTrampoline(void* p) {
  Thread* t = static_cast<Thread*>(p);
  {
    // The failure guard catches a stack overflow on this thread too.
    CFaultStack faultStack;
    t->fn(t->arg);
  }
  pthread_mutex_lock(&t->mu);
  t->done = true;
  pthread_cond_broadcast(&t->cv);
  pthread_mutex_unlock(&t->mu);
  ReleaseThreadRef(t);
  return nullptr;
}

Thread* CreateThread(ThreadFunc fn, void* arg) {
  Thread* t = new (std::nothrow) Thread;
  if (t == nullptr) return nullptr;
  t->fn = fn;
  t->arg = arg;
  t->done = false;
  t->refs = 2;
  pthread_mutex_init(&t->mu, nullptr);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&t->cv, &ca);
  pthread_condattr_destroy(&ca);
  if (pthread_create(&t->tid, nullptr, ThreadTrampoline, t) != 0) {
    pthread_cond_destroy(&t->cv);
    pthread_mutex_destroy(&t->mu);
    delete t;
    return nullptr;
  }
  // The end of the thread is observed through `done`; CloseThread joins a
  // thread that has ended (or detaches one that has not).
  return t;
}

bool WaitThread(Thread* t, uint32_t timeoutMs) {
  if (t == nullptr) return true;
  timespec deadline;
  MonotonicDeadline(timeoutMs, &deadline);
  pthread_mutex_lock(&t->mu);
  while (!t->done) {
    if (pthread_cond_timedwait(&t->cv, &t->mu, &deadline) == ETIMEDOUT) break;
  }
  const bool done = t->done;
  pthread_mutex_unlock(&t->mu);
  return done;
}

void CloseThread(Thread* t) {
  if (t == nullptr) return;
  const pthread_t tid = t->tid;
  pthread_mutex_lock(&t->mu);
  const bool done = t->done;
  pthread_mutex_unlock(&t->mu);
  ReleaseThreadRef(t);
  // `done` is set while the thread still runs this file's code (the rest of
  // the trampoline, then its thread-exit handlers): joining it makes sure it
  // has left before the owner goes on, perhaps to unload the library. A
  // thread that has not ended is left to run, detached.
  if (done)
    pthread_join(tid, nullptr);
  else
    pthread_detach(tid);
}

uint32_t CurrentThreadId() {
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

void Sleep(uint32_t ms) {
  timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---- Interlocked ---------------------------------------------------------

int32_t AtomicExchange(volatile int32_t* p, int32_t v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
int32_t AtomicExchangeAdd(volatile int32_t* p, int32_t add) {
  return __atomic_fetch_add(p, add, __ATOMIC_SEQ_CST);
}
int32_t AtomicIncrement(volatile int32_t* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
int32_t AtomicDecrement(volatile int32_t* p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
int32_t AtomicLoad(const volatile int32_t* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

// ---- Critical sections ---------------------------------------------------

CCriticalSection::CCriticalSection() {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_native, &a);
  pthread_mutexattr_destroy(&a);
}
CCriticalSection::~CCriticalSection() { pthread_mutex_destroy(&m_native); }

namespace {

// Attempts a contended Enter makes before it sleeps in the kernel. The
// sections guarded here are short (a ring's record, a pool's free list), so
// a thread that spins briefly mostly gets the lock without a futex wait of
// its own and the futex wake that the owner would then pay on leaving.
const int kEnterSpins = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

void CCriticalSection::Enter() {
  for (int i = 0; i < kEnterSpins; ++i) {
    if (pthread_mutex_trylock(&m_native) == 0) return;
    CpuRelax();
  }
  pthread_mutex_lock(&m_native);
}
void CCriticalSection::Leave() { pthread_mutex_unlock(&m_native); }

// ---- Events ----------------------------------------------------------------

CEvent::CEvent() {
  pthread_mutex_init(&m_native.mu, nullptr);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&m_native.cv, &ca);
  pthread_condattr_destroy(&ca);
  m_native.signalled = false;
}

CEvent::~CEvent() {
  pthread_cond_destroy(&m_native.cv);
  pthread_mutex_destroy(&m_native.mu);
}

void CEvent::Set() {
  // Signalled under the lock, so that a waiter that wakes and destroys the
  // event cannot find the setter still inside the condition variable.
  pthread_mutex_lock(&m_native.mu);
  if (!m_native.signalled) {
    m_native.signalled = true;
    pthread_cond_signal(&m_native.cv);
  }
  pthread_mutex_unlock(&m_native.mu);
}

bool CEvent::Wait(uint32_t timeoutMs) {
  timespec deadline;
  MonotonicDeadline(timeoutMs, &deadline);
  pthread_mutex_lock(&m_native.mu);
  while (!m_native.signalled) {
    if (pthread_cond_timedwait(&m_native.cv, &m_native.mu, &deadline) == ETIMEDOUT) break;
  }
  const bool signalled = m_native.signalled;
  m_native.signalled = false;
  pthread_mutex_unlock(&m_native.mu);
  return signalled;
}

// ---- Debugger output -----------------------------------------------------

static std::atomic<DebugOutputHook> g_debugHook{nullptr};
static std::atomic<void*> g_debugHookCtx{nullptr};

static bool TracerAttached() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* p = strstr(buf, "TracerPid:");
  if (p == nullptr) return false;
  p += 10;
  while (*p == ' ' || *p == '\t') ++p;
  return *p != '0';
}

void DebugOutput(const char* text) {
  if (text == nullptr) return;
  DebugOutputHook hook = g_debugHook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(text, g_debugHookCtx.load(std::memory_order_acquire));
    return;
  }
  if (TracerAttached()) {
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
  }
}

void SetDebugOutputHook(DebugOutputHook hook, void* ctx) {
  g_debugHookCtx.store(ctx, std::memory_order_release);
  g_debugHook.store(hook, std::memory_order_release);
}

// ---- Files and directories -------------------------------------------------

const char kPathSeparator = '/';

size_t GetExecutablePath(char* buf, size_t capacity) {
  if (buf == nullptr || capacity == 0) return 0;
  // A result that fills the whole buffer may have been cut short: a shortened
  // path would put the logs somewhere else, so it is a failure, as on Windows.
  ssize_t n = readlink("/proc/self/exe", buf, capacity);
  if (n <= 0 || static_cast<size_t>(n) >= capacity) {
    buf[0] = '\0';
    return 0;
  }
  buf[n] = '\0';
  return static_cast<size_t>(n);
}

void MakeDirectory(const char* path) { (void)mkdir(path, 0755); }

size_t AbsolutePath(const char* path, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  out[0] = '\0';
  if (path == nullptr || path[0] == '\0') return 0;
  size_t at = 0;
  if (path[0] != '/') {
    if (getcwd(out, capacity) == nullptr) {
      out[0] = '\0';
      return 0;
    }
    at = strlen(out);
    if (at == 0 || out[at - 1] != '/') {
      if (at + 1 >= capacity) {
        out[0] = '\0';
        return 0;
      }
      out[at++] = '/';
    }
  }
  const size_t len = strlen(path);
  if (at + len >= capacity) {
    out[0] = '\0';
    return 0;
  }
  memcpy(out + at, path, len + 1);
  return at + len;
}

size_t ReadEnvironment(const char* name, char* buf, size_t capacity) {
  if (buf == nullptr || capacity == 0) return 0;
  buf[0] = '\0';
  const char* value = getenv(name);
  if (value == nullptr) return 0;
  const size_t len = strlen(value);
  if (len < capacity) memcpy(buf, value, len + 1);
  return len;
}

FileHandle OpenForAppend(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return fd < 0 ? kInvalidFile : static_cast<FileHandle>(fd);
}

bool WriteOnce(FileHandle file, const void* data, size_t len) {
  if (file == kInvalidFile) return false;
  ssize_t n = write(static_cast<int>(file), data, len);
  return n == static_cast<ssize_t>(len);
}

void CloseFile(FileHandle file) {
  if (file != kInvalidFile) close(static_cast<int>(file));
}

// ---- Local date and time -------------------------------------------------

void SystemLocalDateTime(LocalDateTime* out) {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  out->year = tmv.tm_year + 1900;
  out->month = tmv.tm_mon + 1;
  out->day = tmv.tm_mday;
  out->hour = tmv.tm_hour;
  out->minute = tmv.tm_min;
  out->second = tmv.tm_sec;
}

// ---- Memory pages ----------------------------------------------------------

size_t PageSize() {
  static const size_t page = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : static_cast<size_t>(4096);
  }();
  return page;
}

bool DiscardPages(void* p, size_t bytes) { return bytes == 0 || madvise(p, bytes, MADV_DONTNEED) == 0; }

// ---- Pseudo-random numbers -----------------------------------------------

// The classic linear congruential generator of the C runtime, with the state
// kept per thread so that threads never disturb one another's sequence.
static thread_local uint32_t t_randomState = 1;

void SeedRandom(uint32_t seed) { t_randomState = seed; }

int Random() {
  t_randomState = t_randomState * 214013u + 2531011u;
  return static_cast<int>((t_randomState >> 16) & 0x7FFF);
}

}  // namespace port
