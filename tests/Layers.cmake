# SPDX-License-Identifier: MIT
# The layers hold in the build: a file of a layer that includes a header of
# a layer above it, or of a sibling, does not compile with that layer's
# include path (cmake/Layers.cmake), and one that includes a layer below it
# does. Each case compiles one line with the flags of the layer's target.
set(DGF_LAYER_CASES
  "dgf_recv:send/UDPSendQueueThread.h:no"
  "dgf_send:recv/UDPSession.h:no"
  "dgf_runtime:recv/UDPReadQueue.h:no"
  "dgf_protocol:runtime/FastTimer.h:no"
  "dgf_platform:protocol/IMHead.h:no"
  "dgf_net:runtime/RequestQueue.h:no"
  "dgramflow_client:send/SendDgramFlow.h:no"
  "dgf_module:net/NetSocket.h:no"
  "dgf_recv:runtime/ModuleState.h:yes"
  "dgf_module:send/UDPSendQueueThread.h:yes"
  "dgramflow_client:protocol/WireRules.h:yes")
foreach(c ${DGF_LAYER_CASES})
  string(REPLACE ":" ";" c "${c}")
  list(GET c 0 layer)
  list(GET c 1 header)
  list(GET c 2 allowed)
  string(MAKE_C_IDENTIFIER "${layer}_${header}" probe)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/layer-probes/${probe}.cpp)
  file(WRITE ${source} "#include \"${header}\"\n")
  if(allowed STREQUAL "no")
    set(name Layers.${layer}.CannotInclude.${header})
  else()
    set(name Layers.${layer}.Includes.${header})
  endif()
  # The layer's include path, in a response file of the compiler.
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/layer-probes/${probe}.flags
    CONTENT "-I$<JOIN:$<TARGET_PROPERTY:${layer},INCLUDE_DIRECTORIES>,\n-I>\n")
  add_test(NAME ${name}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -fsyntax-only @${CMAKE_CURRENT_BINARY_DIR}/layer-probes/${probe}.flags
      ${source})
  # Refused for the one reason that counts: the header is not on the path.
  if(allowed STREQUAL "no")
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${header}: No such file or directory")
  endif()
endforeach()
