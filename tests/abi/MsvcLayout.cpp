// SPDX-License-Identifier: MIT
// Compiled by tests/scripts/check_msvc_layout.sh for 32-bit Windows under
// Microsoft's C++ ABI (clang --target=i686-pc-windows-msvc), never linked: a
// call through each interface makes the compiler print its table of virtual
// operations.
#include "IUDPModule.h"
#include "NetInterfaces.h"

void TouchModule(IUDPModule* p) { p->Release(); }
void TouchSink(IUDPModuleSink* p) { p->OnSessionTimeOut(nullptr); }
void TouchSession(IUDPSession* p) { p->Close(); }
void TouchNetModule(INetModule* p) { p->Release(); }
void TouchSocket(INetSocket* p) { p->Release(); }
void TouchTimerService(INetTimerService* p) { p->Release(); }
void TouchSocketSink(INetSocketSink* p) { p->OnConfigure(); }
void TouchThreadSink(INetThreadSink* p) { p->OnThreadEnter(); }
void TouchTimerSink(INetTimerSink* p) { p->GetInterval(); }
