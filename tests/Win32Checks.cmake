# SPDX-License-Identifier: MIT
# Checks of the Windows build's DLLs, run on the build machine: exact export
# lists (undecorated names) and imports of system DLLs only.
set(DGF_WIN32_EXPORTS_DgramFlow CreateUDPModule DgramFlowSetReceiveBudget DgramFlowGetReceiveBudget
  DgramFlowGetVersion DgramFlowSetAddressShare DgramFlowGetAddressShare DgramFlowGetCounters
  DgramFlowSetLogDirectory DgramFlowGetLogDirectory
  DgramFlowSetFastRecovery DgramFlowGetFastRecovery)
set(DGF_WIN32_EXPORTS_Wirevale CreateNetModule WirevaleGetTickCount WirevaleSetTimeScale
  WirevaleGetTimeScale WirevaleSetManualClock WirevaleAdvanceClock WirevaleSetRealClock
  WirevaleIsManualClock WirevaleBeginSendBatch WirevaleEndSendBatch)
# The C runtime and the kernel; the network library adds Winsock, the module
# the cryptographic generator.
set(DGF_WIN32_SYSTEM_DLLS KERNEL32.dll msvcrt.dll WS2_32.dll bcrypt.dll)

foreach(dll DgramFlow Wirevale)
  add_test(NAME Win32Dll.${dll}ExportsAndImports
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_pe.sh ${CMAKE_OBJDUMP} $<TARGET_FILE:${dll}>
      "${DGF_WIN32_EXPORTS_${dll}}" "${DGF_WIN32_SYSTEM_DLLS};Wirevale.dll")
endforeach()

# LibraryLoadWin32Test loads the real DLLs from the program's directory.
add_dependencies(dgf_tests DgramFlow Wirevale)

# A host program linked against the import libraries (the echo host) starts
# with both DLLs. (The host cases, Win32Host.*, load them by name and make
# the module.)
add_test(NAME Win32Dll.AHostLinkedAgainstBothDllsStarts COMMAND dgramflow-echo --version)
set_tests_properties(Win32Dll.AHostLinkedAgainstBothDllsStarts PROPERTIES
  PASS_REGULAR_EXPRESSION "^dgramflow-echo [0-9]+\\.[0-9]+\\.[0-9]+")

# Cross-platform echo over loopback, both ways: the native build's load tool
# (the peer library on POSIX sockets) against dgramflow-echo.exe under Wine,
# and dgramflow-load.exe under Wine (the peer library on Winsock) against the
# native echo host. Each: handshakes, single packets (acknowledged and not)
# and one whole 64 KiB push per session, then the same with 5 % loss each
# way. `make win32` builds the native tree first and names it here.
set(DGF_NATIVE_BUILD_DIR "" CACHE PATH "Native build whose tools run against the Windows ones")
# Each run gets an echo host of its own: a load tool's new socket may get the
# port of a session the previous run left open, and the module rightly drops a
# create request from an address whose session is still alive.
set(DGF_CROSS_ECHO_CLEAN
  "--sessions 50 --packets 10 --window 4 --acked-share 0.5 --streams 1 --stream-bytes 65536")
set(DGF_CROSS_ECHO_LOSSY "--sessions 20 --packets 20 --stream-bytes 20000 --streams 2 --loss 0.05")
if(DGF_NATIVE_BUILD_DIR AND DGF_WINE AND TARGET dgramflow-echo AND TARGET dgramflow-load)
  set(DGF_WIN_ECHO "${DGF_WINE} $<TARGET_FILE:dgramflow-echo>")
  set(DGF_WIN_LOAD "${DGF_WINE} $<TARGET_FILE:dgramflow-load>")
  add_test(NAME Win32CrossEcho.NativeLoadToolAgainstTheWindowsEchoHost
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/cross_echo.sh "${DGF_WIN_ECHO}"
      ${DGF_NATIVE_BUILD_DIR}/tools/dgramflow-load "${DGF_CROSS_ECHO_CLEAN}")
  add_test(NAME Win32CrossEcho.NativeLoadToolAgainstTheWindowsEchoHostWithLoss
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/cross_echo.sh "${DGF_WIN_ECHO}"
      ${DGF_NATIVE_BUILD_DIR}/tools/dgramflow-load "${DGF_CROSS_ECHO_LOSSY}")
  add_test(NAME Win32CrossEcho.WindowsLoadToolAgainstTheNativeEchoHost
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/cross_echo.sh ${DGF_NATIVE_BUILD_DIR}/tools/dgramflow-echo
      "${DGF_WIN_LOAD}" "${DGF_CROSS_ECHO_CLEAN}")
  add_test(NAME Win32CrossEcho.WindowsLoadToolAgainstTheNativeEchoHostWithLoss
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/cross_echo.sh ${DGF_NATIVE_BUILD_DIR}/tools/dgramflow-echo
      "${DGF_WIN_LOAD}" "${DGF_CROSS_ECHO_LOSSY}")
  set_tests_properties(Win32CrossEcho.NativeLoadToolAgainstTheWindowsEchoHost
    Win32CrossEcho.NativeLoadToolAgainstTheWindowsEchoHostWithLoss
    Win32CrossEcho.WindowsLoadToolAgainstTheNativeEchoHost
    Win32CrossEcho.WindowsLoadToolAgainstTheNativeEchoHostWithLoss PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
elseif(NOT DGF_NATIVE_BUILD_DIR)
  message(STATUS "DGF_NATIVE_BUILD_DIR not set: the cross-platform echo tests are skipped")
endif()
