# SPDX-License-Identifier: MIT
# The consumers' two programs, once DgramFlow::module and DgramFlow::client
# exist (from find_package or add_subdirectory): a host and a client in one
# process doing a round trip, and a client linked with the peer library alone.
add_executable(roundtrip ${CMAKE_CURRENT_LIST_DIR}/RoundTrip.cpp)
target_link_libraries(roundtrip PRIVATE DgramFlow::module DgramFlow::client)
target_include_directories(roundtrip PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../../examples)  # EchoSink.h
add_executable(clientonly ${CMAKE_CURRENT_LIST_DIR}/ClientOnly.cpp)
target_link_libraries(clientonly PRIVATE DgramFlow::client)
foreach(program roundtrip clientonly)
  target_compile_features(${program} PRIVATE cxx_std_17)
endforeach()
