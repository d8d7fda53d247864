// SPDX-License-Identifier: MIT
// POSIX types behind the declarations of platform/Port.h. Included only by it.
#ifndef DGRAMFLOW_PLATFORM_POSIX_PORTPOSIX_H_
#define DGRAMFLOW_PLATFORM_POSIX_PORTPOSIX_H_

#include <pthread.h>

namespace port {
typedef pthread_mutex_t NativeCriticalSection;
struct NativeEvent {
  pthread_mutex_t mu;
  pthread_cond_t cv;  // on the monotonic clock
  bool signalled;     // guarded by mu
};
}  // namespace port

#endif  // DGRAMFLOW_PLATFORM_POSIX_PORTPOSIX_H_
