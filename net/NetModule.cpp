// SPDX-License-Identifier: MIT
#include "net/NetModule.h"

#include <new>

#include "net/NetSocket.h"
#include "net/NetTimerService.h"

INetTimerService* CNetModule::GetTimerService() { return new (std::nothrow) CNetTimerService; }

void CNetModule::Release() { delete this; }

INetSocket* CNetModule::CreateUDPSocket(INetThreadSink* pThreadSink) { return CNetSocket::Create(pThreadSink); }
