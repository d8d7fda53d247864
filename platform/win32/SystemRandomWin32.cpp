// SPDX-License-Identifier: MIT
// The Win32 system generator behind port::FillSystemRandom: BCryptGenRandom
// with the system's preferred generator, which needs no algorithm handle.
#include <windows.h>

#include <bcrypt.h>

#include "platform/SystemRandomOs.h"

namespace port {

bool FillFromSystem(void* pBuffer, size_t uLen) {
  unsigned char* out = static_cast<unsigned char*>(pBuffer);
  while (uLen > 0) {
    const ULONG part = uLen > 0x10000000u ? 0x10000000u : static_cast<ULONG>(uLen);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    out += part;
    uLen -= part;
  }
  return true;
}

}  // namespace port
