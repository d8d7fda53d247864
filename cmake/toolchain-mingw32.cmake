# SPDX-License-Identifier: MIT
# Cross build for 32-bit Windows with MinGW-w64 (posix thread model, so that
# std::thread and std::mutex exist), tests run under Wine.
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(DGF_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${DGF_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DGF_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DGF_MINGW_PREFIX}-windres)
set(CMAKE_AR ${DGF_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${DGF_MINGW_PREFIX}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${DGF_MINGW_PREFIX}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${DGF_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine.
find_program(DGF_WINE wine)
if(DGF_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DGF_WINE})
endif()
