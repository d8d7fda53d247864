// SPDX-License-Identifier: MIT
// The operating system's half of port::FillSystemRandom (platform/Port.h),
// one per port (platform/posix/, platform/win32/); platform/SystemRandom.cpp
// puts the test hook in front of it. Included by those files only.
#ifndef DGRAMFLOW_PLATFORM_SYSTEMRANDOMOS_H_
#define DGRAMFLOW_PLATFORM_SYSTEMRANDOMOS_H_

#include <cstddef>

namespace port {

// uLen bytes from the system's cryptographic generator; false when it gave
// nothing.
bool FillFromSystem(void* pBuffer, size_t uLen);

}  // namespace port

#endif  // DGRAMFLOW_PLATFORM_SYSTEMRANDOMOS_H_
