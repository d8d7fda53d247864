// SPDX-License-Identifier: MIT
// Calls every operation of the host-facing interfaces by its slot number in
// the table of virtual operations, with the thiscall convention, as a host
// built with Microsoft's compiler calls them. The slot numbers are those of
// the interface comments; tests/scripts/check_msvc_layout.sh checks that the
// same headers give the same numbers under Microsoft's rules.
#if defined(_WIN32) && defined(__i386__)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>

#include "IUDPModule.h"
#include "NetInterfaces.h"

namespace {

using testing::InSequence;
using testing::Return;
using testing::StrictMock;

// Slot `slot` (from 1) of the object's table, called with `this` in ECX.
template <class R, class... A>
R CallSlot(void* object, unsigned slot, A... args) {
  // The thiscall callee pops its own stack arguments, so the number of args at a call site must
  // equal the real method's parameters or the stack is left unbalanced. Nothing checks this at
  // compile time: A... is deduced from what the caller passes, not from the interface's
  // declaration.
  typedef R(__attribute__((thiscall)) * Method)(void*, A...);
  // The object's first word is read as the pointer to its table. Since the parameter is void*,
  // callers must pass the address of the interface part itself; no base-class adjustment happens
  // here.
  void* const* table = *static_cast<void* const* const*>(object);
  // Slots count from 1 and the table from 0, so slot 16 reads table[15].
  return reinterpret_cast<Method>(table[slot - 1])(object, args...);
}

// Made-up addresses that stand for objects. The mocks only compare them with the expected pointer,
// so they must never be dereferenced.
IUDPSession* const kSession = reinterpret_cast<IUDPSession*>(0x5E55);
UDPPacketBuffer* const kPacket = reinterpret_cast<UDPPacketBuffer*>(0xBAC0);
const char kBytes[] = "abc";

// The order of the MOCK_METHOD lines has no effect on slot numbers: an override takes the slot its
// interface declared. The override keyword makes a signature that drifts from the interface a
// compile error instead of a new virtual function.
class MockModule : public IUDPModule {
 public:
  MOCK_METHOD(void, Release, (), (override));
  MOCK_METHOD(void, AddPort, (uint32_t), (override));
  MOCK_METHOD(int32_t, Start, (uint32_t, int32_t, IUDPModuleSink*), (override));
  MOCK_METHOD(int32_t, Stop, (), (override));
  MOCK_METHOD(int32_t, Reserved, (uint32_t, uint32_t, uint32_t), (override));
  MOCK_METHOD(int32_t, GetSessionCount, (), (override));
  MOCK_METHOD(int32_t, GetReadBufferCount, (), (override));
  MOCK_METHOD(int32_t, GetSendBufferCount, (), (override));
};

class MockSink : public IUDPModuleSink {
 public:
  MOCK_METHOD(void, OnSessionOpen, (IUDPSession*, UDPPacketBuffer*), (override));
  MOCK_METHOD(void, OnSessionStreamRead, (IUDPSession*, UDPPacketBuffer*, uint32_t, uint32_t), (override));
  MOCK_METHOD(void, OnSessionPacketRead, (IUDPSession*, UDPPacketBuffer*), (override));
  MOCK_METHOD(void, OnSessionStreamEvent, (IUDPSession*, uint32_t, int32_t), (override));
  MOCK_METHOD(void, OnSessionTimeOut, (IUDPSession*), (override));
  MOCK_METHOD(void, OnSessionPacketTimeOut, (IUDPSession*, uint32_t), (override));
};

class MockSession : public IUDPSession {
 public:
  MOCK_METHOD(void, SetUserData, (void*), (override));
  MOCK_METHOD(void*, GetUserData, (), (override));
  MOCK_METHOD(void, Close, (), (override));
  MOCK_METHOD(int32_t, CreateSendQueue, (), (override));
  MOCK_METHOD(uint32_t, GetSessionID, (), (override));
  MOCK_METHOD(uint32_t, GetLocalPort, (), (override));
  MOCK_METHOD(void, FreeUDPPacket, (UDPPacketBuffer*), (override));
  MOCK_METHOD(uint32_t, GetPeerIP, (), (override));
  MOCK_METHOD(uint32_t, GetPeerPort, (), (override));
  MOCK_METHOD(uint32_t, NextStreamID, (), (override));
  // This overload takes five arguments and is expected in slot 11, the next takes seven and is
  // expected in slot 12. Microsoft's compiler is known to lay out adjacent overloads of one name
  // in reverse order of declaration, so the numbers of this pair depend on more than their order
  // in the header.
  MOCK_METHOD(int32_t, PushMultipleBuffer, (uint32_t, uint16_t, const void*, uint32_t, int32_t), (override));
  MOCK_METHOD(int32_t, PushMultipleBuffer,
              (uint32_t, uint16_t, const void*, uint32_t, const void*, uint32_t, int32_t), (override));
  MOCK_METHOD(SendPacketBuffer*, AllocPacketBuffer, (uint16_t, uint32_t, int32_t), (override));
  MOCK_METHOD(int32_t, SendPacket, (SendPacketBuffer*), (override));
  MOCK_METHOD(void, Reset, (uint32_t), (override));
};

// The reserved operations are mocked like the others because they hold slots 1 to 4. Dropping one
// from the interface would move GetTimerService away from slot 5 and shift everything behind it.
class MockNetModule : public INetModule {
 public:
  MOCK_METHOD(int32_t, Reserved1, (), (override));
  MOCK_METHOD(int32_t, Reserved2, (), (override));
  MOCK_METHOD(int32_t, Reserved3, (), (override));
  MOCK_METHOD(int32_t, Reserved4, (), (override));
  MOCK_METHOD(INetTimerService*, GetTimerService, (), (override));
  MOCK_METHOD(void, Release, (), (override));
  MOCK_METHOD(INetSocket*, CreateUDPSocket, (INetThreadSink*), (override));
};

// Reserved2, Reserved4 and Reserved7 carry the number of the slot they fill, which keeps Bind at
// 3, SetOption at 5 and SendTo at 9.
class MockSocket : public INetSocket {
 public:
  MOCK_METHOD(void, SetSink, (INetSocketSink*), (override));
  MOCK_METHOD(int32_t, Reserved2, (), (override));
  MOCK_METHOD(int32_t, Bind, (uint32_t), (override));
  MOCK_METHOD(int32_t, Reserved4, (), (override));
  MOCK_METHOD(int32_t, SetOption, (int32_t, int32_t, const void*, int32_t), (override));
  MOCK_METHOD(void, Release, (), (override));
  MOCK_METHOD(int32_t, Reserved7, (), (override));
  MOCK_METHOD(void, Shutdown, (), (override));
  MOCK_METHOD(int32_t, SendTo, (const void*, uint32_t, uint32_t, uint32_t), (override));
};

class MockTimerService : public INetTimerService {
 public:
  MOCK_METHOD(int32_t, Register, (INetTimerSink*, uint32_t), (override));
  MOCK_METHOD(int32_t, Unregister, (INetTimerSink*), (override));
  MOCK_METHOD(void, Release, (), (override));
};

class MockSocketSink : public INetSocketSink {
 public:
  MOCK_METHOD(void, OnRecv, (const char*, uint32_t, uint32_t, uint32_t), (override));
  MOCK_METHOD(void, OnReserved, (uint32_t, uint32_t), (override));
  MOCK_METHOD(void, OnTimeOut, (uint32_t), (override));
  MOCK_METHOD(void, OnConfigure, (), (override));
};

class MockThreadSink : public INetThreadSink {
 public:
  MOCK_METHOD(void, OnThreadEnter, (), (override));
  MOCK_METHOD(void, OnThreadLeave, (), (override));
};

class MockTimerSink : public INetTimerSink {
 public:
  MOCK_METHOD(void, OnTimer, (uint32_t), (override));
  MOCK_METHOD(uint32_t, GetInterval, (), (override));
};

// StrictMock fails on a call that was not expected and InSequence fails on one out of turn, so a
// slot that leads to the wrong method is reported even when that method returns nothing. Differing
// return values then confirm that the result comes back from the intended method.
TEST(InterfaceSlots, IUDPModuleAndItsSink) {
  StrictMock<MockModule> module;
  StrictMock<MockSink> sink;
  // Converting to the interface type first matters: CallSlot takes void*, and the address of the
  // whole StrictMock object need not be the address of its interface part.
  IUDPModule* m = &module;
  IUDPModuleSink* s = &sink;
  // One sequence spans both mocks, so the calls below must follow the order of the expectations
  // exactly, the module's first and then the sink's.
  InSequence order;
  EXPECT_CALL(module, Release());
  EXPECT_CALL(module, AddPort(7001u));
  // Each position gets a different value, so swapped arguments would not match. The negative
  // number also shows that a signed argument arrives with its sign.
  EXPECT_CALL(module, Start(3u, -5, s)).WillOnce(Return(1));
  EXPECT_CALL(module, Stop()).WillOnce(Return(2));
  EXPECT_CALL(module, Reserved(1u, 2u, 3u)).WillOnce(Return(3));
  EXPECT_CALL(module, GetSessionCount()).WillOnce(Return(4));
  EXPECT_CALL(module, GetReadBufferCount()).WillOnce(Return(5));
  EXPECT_CALL(module, GetSendBufferCount()).WillOnce(Return(6));
  EXPECT_CALL(sink, OnSessionOpen(kSession, kPacket));
  EXPECT_CALL(sink, OnSessionStreamRead(kSession, kPacket, 3u, 1400u));
  EXPECT_CALL(sink, OnSessionPacketRead(kSession, kPacket));
  EXPECT_CALL(sink, OnSessionStreamEvent(kSession, 9u, -2));
  EXPECT_CALL(sink, OnSessionTimeOut(kSession));
  EXPECT_CALL(sink, OnSessionPacketTimeOut(kSession, 0u));

  // Slots 1 to 8 are walked here. Slot 9 destroys the object, so it is called in the destructor
  // test on objects made for that purpose.
  CallSlot<void>(m, 1);
  CallSlot<void>(m, 2, 7001u);
  EXPECT_EQ(CallSlot<int32_t>(m, 3, 3u, -5, s), 1);
  EXPECT_EQ(CallSlot<int32_t>(m, 4), 2);
  EXPECT_EQ(CallSlot<int32_t>(m, 5, 1u, 2u, 3u), 3);
  EXPECT_EQ(CallSlot<int32_t>(m, 6), 4);
  EXPECT_EQ(CallSlot<int32_t>(m, 7), 5);
  EXPECT_EQ(CallSlot<int32_t>(m, 8), 6);
  CallSlot<void>(s, 1, kSession, kPacket);
  CallSlot<void>(s, 2, kSession, kPacket, 3u, 1400u);
  CallSlot<void>(s, 3, kSession, kPacket);
  CallSlot<void>(s, 4, kSession, 9u, -2);
  CallSlot<void>(s, 5, kSession);
  CallSlot<void>(s, 6, kSession, 0u);
}

// Walks slots 1 to 14 and then 16. Slot 15 is the destructor's; calling it here would end the
// mock's life before its expectations are checked.
TEST(InterfaceSlots, IUDPSession) {
  StrictMock<MockSession> session;
  IUDPSession* p = &session;
  void* user = &session;
  // Only the pointer's value is used: AllocPacketBuffer returns it and SendPacket must receive the
  // same one.
  SendPacketBuffer* send = reinterpret_cast<SendPacketBuffer*>(0x5E0D);
  InSequence order;
  EXPECT_CALL(session, SetUserData(user));
  EXPECT_CALL(session, GetUserData()).WillOnce(Return(user));
  EXPECT_CALL(session, Close());
  EXPECT_CALL(session, CreateSendQueue()).WillOnce(Return(1));
  // Four different bytes, so a truncated or reordered result would not compare equal.
  EXPECT_CALL(session, GetSessionID()).WillOnce(Return(0x01020304u));
  EXPECT_CALL(session, GetLocalPort()).WillOnce(Return(7001u));
  EXPECT_CALL(session, FreeUDPPacket(kPacket));
  EXPECT_CALL(session, GetPeerIP()).WillOnce(Return(0x0100007Fu));
  EXPECT_CALL(session, GetPeerPort()).WillOnce(Return(40000u));
  EXPECT_CALL(session, NextStreamID()).WillOnce(Return(12u));
  EXPECT_CALL(session, PushMultipleBuffer(12u, uint16_t(77), kBytes, 900u, 1)).WillOnce(Return(11));
  // The two buffers start one byte apart so that exchanging them is noticed. The lengths need not
  // fit kBytes, because the mock compares pointers and never reads through them.
  EXPECT_CALL(session, PushMultipleBuffer(13u, uint16_t(78), kBytes, 3u, kBytes + 1, 2000u, 0)).WillOnce(Return(12));
  EXPECT_CALL(session, AllocPacketBuffer(uint16_t(79), 464u, 1)).WillOnce(Return(send));
  EXPECT_CALL(session, SendPacket(send)).WillOnce(Return(14));
  EXPECT_CALL(session, Reset(0xABCDu));

  CallSlot<void>(p, 1, user);
  EXPECT_EQ(CallSlot<void*>(p, 2), user);
  CallSlot<void>(p, 3);
  EXPECT_EQ(CallSlot<int32_t>(p, 4), 1);
  EXPECT_EQ(CallSlot<uint32_t>(p, 5), 0x01020304u);
  EXPECT_EQ(CallSlot<uint32_t>(p, 6), 7001u);
  CallSlot<void>(p, 7, kPacket);
  EXPECT_EQ(CallSlot<uint32_t>(p, 8), 0x0100007Fu);
  EXPECT_EQ(CallSlot<uint32_t>(p, 9), 40000u);
  EXPECT_EQ(CallSlot<uint32_t>(p, 10), 12u);
  // The 16-bit argument still takes a full 32-bit word on the stack, as each argument here does,
  // so this call pushes five words. The cast makes the deduced type the declared const void*
  // instead of const char*.
  EXPECT_EQ(CallSlot<int32_t>(p, 11, 12u, uint16_t(77), static_cast<const void*>(kBytes), 900u, 1), 11);
  EXPECT_EQ(CallSlot<int32_t>(p, 12, 13u, uint16_t(78), static_cast<const void*>(kBytes), 3u,
                              static_cast<const void*>(kBytes + 1), 2000u, 0),
            12);
  EXPECT_EQ(CallSlot<SendPacketBuffer*>(p, 13, uint16_t(79), 464u, 1), send);
  EXPECT_EQ(CallSlot<int32_t>(p, 14, send), 14);
  // Reset comes after the destructor's slot, so this call also shows that the destructor takes
  // exactly one place in the table.
  CallSlot<void>(p, 16, 0xABCDu);
}

TEST(InterfaceSlots, NetworkLibraryInterfaces) {
  StrictMock<MockNetModule> net;
  StrictMock<MockSocket> socket;
  StrictMock<MockTimerService> timers;
  StrictMock<MockSocketSink> socketSink;
  StrictMock<MockThreadSink> threadSink;
  StrictMock<MockTimerSink> timerSink;
  int32_t option = 16384;
  // The sequence covers all six mocks together. Adding or moving an expectation means moving the
  // matching CallSlot line below as well.
  InSequence order;
  EXPECT_CALL(net, Reserved1()).WillOnce(Return(1));
  EXPECT_CALL(net, Reserved2()).WillOnce(Return(2));
  EXPECT_CALL(net, Reserved3()).WillOnce(Return(3));
  EXPECT_CALL(net, Reserved4()).WillOnce(Return(4));
  EXPECT_CALL(net, GetTimerService()).WillOnce(Return(&timers));
  EXPECT_CALL(net, Release());
  EXPECT_CALL(net, CreateUDPSocket(&threadSink)).WillOnce(Return(&socket));
  EXPECT_CALL(socket, SetSink(&socketSink));
  EXPECT_CALL(socket, Reserved2()).WillOnce(Return(2));
  EXPECT_CALL(socket, Bind(7001u)).WillOnce(Return(3));
  EXPECT_CALL(socket, Reserved4()).WillOnce(Return(4));
  // The option's address and size are compared, not its contents, so the value stored in it plays
  // no part in the match.
  EXPECT_CALL(socket, SetOption(0xFFFF, 0x1002, &option, 4)).WillOnce(Return(5));
  EXPECT_CALL(socket, Release());
  EXPECT_CALL(socket, Reserved7()).WillOnce(Return(7));
  EXPECT_CALL(socket, Shutdown());
  EXPECT_CALL(socket, SendTo(kBytes, 3u, 0x0100007Fu, 7002u)).WillOnce(Return(9));
  EXPECT_CALL(timers, Register(&timerSink, 1000u)).WillOnce(Return(1));
  EXPECT_CALL(timers, Unregister(&timerSink)).WillOnce(Return(2));
  EXPECT_CALL(timers, Release());
  EXPECT_CALL(socketSink, OnRecv(kBytes, 3u, 0x0100007Fu, 7002u));
  EXPECT_CALL(socketSink, OnReserved(5u, 6u));
  EXPECT_CALL(socketSink, OnTimeOut(1234u));
  EXPECT_CALL(socketSink, OnConfigure());
  EXPECT_CALL(threadSink, OnThreadEnter());
  EXPECT_CALL(threadSink, OnThreadLeave());
  EXPECT_CALL(timerSink, OnTimer(99u));
  EXPECT_CALL(timerSink, GetInterval()).WillOnce(Return(1000u));

  INetModule* n = &net;
  INetSocket* so = &socket;
  INetTimerService* ts = &timers;
  // Each reserved operation was told to return its own slot number, so a single loop can check all
  // four: slot 3 must give 3.
  for (unsigned slot = 1; slot <= 4; ++slot) EXPECT_EQ(CallSlot<int32_t>(n, slot), static_cast<int32_t>(slot));
  EXPECT_EQ(CallSlot<INetTimerService*>(n, 5), ts);
  CallSlot<void>(n, 6);
  // Template deduction would keep the mock's own pointer type and skip the conversion to the base
  // class. The cast makes sure that the callee gets the address of the interface part.
  EXPECT_EQ(CallSlot<INetSocket*>(n, 7, static_cast<INetThreadSink*>(&threadSink)), so);
  CallSlot<void>(so, 1, static_cast<INetSocketSink*>(&socketSink));
  EXPECT_EQ(CallSlot<int32_t>(so, 2), 2);
  EXPECT_EQ(CallSlot<int32_t>(so, 3, 7001u), 3);
  EXPECT_EQ(CallSlot<int32_t>(so, 4), 4);
  EXPECT_EQ(CallSlot<int32_t>(so, 5, 0xFFFF, 0x1002, static_cast<const void*>(&option), 4), 5);
  CallSlot<void>(so, 6);
  EXPECT_EQ(CallSlot<int32_t>(so, 7), 7);
  CallSlot<void>(so, 8);
  EXPECT_EQ(CallSlot<int32_t>(so, 9, static_cast<const void*>(kBytes), 3u, 0x0100007Fu, 7002u), 9);
  EXPECT_EQ(CallSlot<int32_t>(ts, 1, static_cast<INetTimerSink*>(&timerSink), 1000u), 1);
  EXPECT_EQ(CallSlot<int32_t>(ts, 2, static_cast<INetTimerSink*>(&timerSink)), 2);
  CallSlot<void>(ts, 3);
  INetSocketSink* ss = &socketSink;
  CallSlot<void>(ss, 1, static_cast<const char*>(kBytes), 3u, 0x0100007Fu, 7002u);
  CallSlot<void>(ss, 2, 5u, 6u);
  CallSlot<void>(ss, 3, 1234u);
  CallSlot<void>(ss, 4);
  INetThreadSink* th = &threadSink;
  CallSlot<void>(th, 1);
  CallSlot<void>(th, 2);
  INetTimerSink* tm = &timerSink;
  CallSlot<void>(tm, 1, 99u);
  EXPECT_EQ(CallSlot<uint32_t>(tm, 2), 1000u);
}

// The destructor's slot does what Microsoft's scalar deleting destructor
// does: flag bit 0 set destroys and frees the object, clear only destroys
// it; either way it returns the object's address.
template <class Base>
struct Dying : Base {
  // The counter lives outside the object, so it can still be read after the object has been
  // destroyed and its memory freed.
  explicit Dying(int* deaths) : m_deaths(deaths) {}
  ~Dying() override { ++*m_deaths; }
  int* m_deaths;
};

// Mock must be default constructible and name its interface as Interface. The heap object is tried
// with the flag set and the placed one with it clear, both against the same counter.
template <class Mock>
void CheckDestructorSlot(unsigned slot) {
  int deaths = 0;
  typedef testing::NiceMock<Dying<Mock>> Object;
  Object* heap = new Object(&deaths);
  void* p = static_cast<typename Mock::Interface*>(heap);
  // The call frees the object, so there is no delete after it. From here p is only an address to
  // compare and must not be followed.
  EXPECT_EQ(CallSlot<void*>(p, slot, 1u), p);
  EXPECT_EQ(deaths, 1);

  // This storage is on the stack, so the slot must leave it alone when the flag is clear; handing
  // it to the heap would be an invalid free. The alignas is needed because a plain byte array may
  // be aligned too loosely for Object.
  alignas(Object) unsigned char storage[sizeof(Object)];
  Object* placed = new (storage) Object(&deaths);
  void* q = static_cast<typename Mock::Interface*>(placed);
  EXPECT_EQ(CallSlot<void*>(q, slot, 0u), q);
  // The count carries on from the heap object: one death there and one here make 2. A second
  // destruction of either object would show as a higher number.
  EXPECT_EQ(deaths, 2);
}

// Adds the interface's name to the mock, which CheckDestructorSlot uses to find the right base
// part to call through. The cases below do the same for their own mocks.
struct ModuleCase : MockModule {
  typedef IUDPModule Interface;
};
struct SessionCase : MockSession {
  typedef IUDPSession Interface;
};
struct SocketSinkCase : MockSocketSink {
  typedef INetSocketSink Interface;
};
struct ThreadSinkCase : MockThreadSink {
  typedef INetThreadSink Interface;
};

// In three of these interfaces the destructor follows the last operation, for example 8 operations
// and then slot 9. In IUDPSession it sits between SendPacket at 14 and Reset at 16.
TEST(InterfaceSlots, DestructorSlotsDestroyAndFreeAsMicrosoftsDo) {
  CheckDestructorSlot<ModuleCase>(9);
  CheckDestructorSlot<SessionCase>(15);
  CheckDestructorSlot<SocketSinkCase>(5);
  CheckDestructorSlot<ThreadSinkCase>(3);
}

}  // namespace
#endif  // _WIN32 && __i386__
