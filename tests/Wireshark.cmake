# SPDX-License-Identifier: MIT
# The Wireshark dissector (tools/wireshark/dgramflow.lua), tested with tshark
# on a capture of an echo session with loss that dgf_capture_session makes.
if(NOT WIN32)
  add_executable(dgf_capture_session ${CMAKE_CURRENT_SOURCE_DIR}/wireshark/CaptureEchoSession.cpp)
  target_link_libraries(dgf_capture_session PRIVATE dgramflow_client)
  find_program(DGF_TSHARK tshark)
  if(DGF_TSHARK)
    add_test(NAME Wireshark.DissectorDecodesAnEchoSessionWithLoss
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/wireshark_check.sh ${DGF_TSHARK} $<TARGET_FILE:dgramflow-echo>
        $<TARGET_FILE:dgf_capture_session> ${PROJECT_SOURCE_DIR}/tools/wireshark/dgramflow.lua
        ${CMAKE_CURRENT_BINARY_DIR}/wireshark)
    set_tests_properties(Wireshark.DissectorDecodesAnEchoSessionWithLoss PROPERTIES TIMEOUT 120)
  else()
    message(STATUS "tshark not found: the Wireshark dissector test is skipped (apt-get install tshark)")
  endif()
endif()
