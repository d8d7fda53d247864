// SPDX-License-Identifier: MIT
/*
 * Slots of the virtual operations of the host-facing interfaces.
 *
 * Hosts built with Microsoft's compiler call the operations of IUDPModule,
 * IUDPModuleSink, IUDPSession and the Wirevale interfaces by their slot in the
 * table of virtual operations, with the thiscall convention, so every
 * operation must sit in the slot that its interface's comment gives it under
 * that compiler's rules as well as under GCC's (which builds the libraries on
 * Windows with MinGW). Member functions use thiscall under both on 32-bit
 * x86. Two rules differ:
 *
 * - A virtual destructor takes one slot under Microsoft's compiler (its
 *   "scalar deleting destructor": void* (unsigned flags), which destroys the
 *   object, frees it when bit 0 of flags is set and returns it) and two
 *   under GCC (complete and deleting destructor). On a GCC build for
 *   Windows, DGF_DESTRUCTOR_SLOT puts in the destructor's slot one operation,
 *   DestroySlot, that does what the scalar deleting destructor does, and
 *   DGF_DESTRUCTOR_TAIL puts the virtual destructor itself after every slot
 *   the host knows. Elsewhere the first is the virtual destructor and the
 *   second is empty. Derived classes need nothing: their destructors
 *   override the virtual one wherever it sits. (Flag bit 1, the array form,
 *   is not supported: a host never deletes an array through the interface.)
 *
 * - Microsoft's compiler gathers the overloads of one name at the slot of the
 *   first one declared, in the reverse order of their declaration; GCC gives
 *   every virtual function its slot in the order of declaration. Where an
 *   interface overloads a name (IUDPSession::PushMultipleBuffer), its header
 *   declares the overloads in reverse order for that compiler.
 *
 * tests/scripts/check_msvc_layout.sh checks the slots under Microsoft's rules
 * (with clang's Microsoft ABI), tests/unit/InterfaceSlotsTest.cpp calls every
 * slot by its number on the Windows build.
 */
#ifndef DGRAMFLOW_INTERFACE_LAYOUT_H_
#define DGRAMFLOW_INTERFACE_LAYOUT_H_

#if defined(_WIN32) && !defined(_MSC_VER)
#define DGF_DESTRUCTOR_SLOT(Class)                \
  virtual void* DestroySlot(unsigned int uFlags) { \
    if (uFlags & 1u)                               \
      delete this;                                 \
    else                                           \
      this->~Class();                              \
    return this;                                   \
  }
#define DGF_DESTRUCTOR_TAIL(Class) \
  virtual ~Class() {}
#else
#define DGF_DESTRUCTOR_SLOT(Class) \
  virtual ~Class() {}
#define DGF_DESTRUCTOR_TAIL(Class)
#endif

#endif /* DGRAMFLOW_INTERFACE_LAYOUT_H_ */
