# SPDX-License-Identifier: MIT
# The Wireshark dissector (tools/wireshark/dgramflow.lua), tested with tshark
# on a capture of an echo session with loss that dgf_capture_session makes,
# and on a live capture of the tools by dumpcap.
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
    # A live capture of the tools on the loopback device of a namespace of
    # the test's own: frames that hold runs sent with segmentation offload.
    find_program(DGF_DUMPCAP dumpcap)
    if(DGF_DUMPCAP)
      add_test(NAME Wireshark.DissectorCutsRunsOfALiveCaptureIntoTheirDatagrams
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/wireshark_live_check.sh ${DGF_TSHARK} ${DGF_DUMPCAP}
          $<TARGET_FILE:dgramflow-echo> $<TARGET_FILE:dgramflow-load>
          ${PROJECT_SOURCE_DIR}/tools/wireshark/dgramflow.lua ${CMAKE_CURRENT_BINARY_DIR}/wireshark-live)
      set_tests_properties(Wireshark.DissectorCutsRunsOfALiveCaptureIntoTheirDatagrams PROPERTIES
        TIMEOUT 120 SKIP_RETURN_CODE 77)
    endif()
  else()
    message(STATUS "tshark not found: the Wireshark dissector test is skipped (apt-get install tshark)")
  endif()
endif()
