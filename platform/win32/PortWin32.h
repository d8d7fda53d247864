// SPDX-License-Identifier: MIT
// Win32 types behind the declarations of platform/Port.h. Included only by it.
//
// windows.h stays out of every other file of the module: the critical section
// is kept as raw storage of the size and alignment of a CRITICAL_SECTION
// (PortWin32.cpp checks both against the real type).
#ifndef DGRAMFLOW_PLATFORM_WIN32_PORTWIN32_H_
#define DGRAMFLOW_PLATFORM_WIN32_PORTWIN32_H_

namespace port {

// Six pointer-sized words on 32-bit Windows (24 bytes), 40 bytes on 64-bit.
struct NativeCriticalSection {
  alignas(void*) unsigned char bytes[sizeof(void*) == 4 ? 24 : 40];
};

// The event object's HANDLE.
struct NativeEvent {
  void* handle;
};

}  // namespace port

#endif  // DGRAMFLOW_PLATFORM_WIN32_PORTWIN32_H_
