# SPDX-License-Identifier: MIT
# -DDGF_FUZZ=ON: the build for the libFuzzer targets of tests/fuzz/. Needs
# clang (CMAKE_CXX_COMPILER=clang++). Everything is compiled with the
# fuzzer's coverage instrumentation under AddressSanitizer and
# UndefinedBehaviorSanitizer; the targets link libFuzzer itself. The rest of
# the tests and the benchmarks are not built.
option(DGF_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(DGF_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "DGF_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(DGF_BUILD_TESTS OFF)
  set(DGF_BUILD_BENCH OFF)
endif()

# clang links the sanitizer runtimes into executables only; the shared
# libraries leave those symbols for the executable that loads them, so they
# cannot be linked with --no-undefined here.
function(dgf_fuzz_allow_sanitizer_symbols)
  foreach(lib DgramFlow Wirevale)
    get_target_property(opts ${lib} LINK_OPTIONS)
    if(opts)
      list(REMOVE_ITEM opts -Wl,--no-undefined)
      set_target_properties(${lib} PROPERTIES LINK_OPTIONS "${opts}")
    endif()
  endforeach()
endfunction()
if(DGF_FUZZ AND NOT WIN32)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL dgf_fuzz_allow_sanitizer_symbols)
endif()
