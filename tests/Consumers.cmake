# SPDX-License-Identifier: MIT
# The library as its users get it: installed into a temporary prefix, then
# three small projects built against it (find_package, pkg-config) or
# against the source tree (add_subdirectory), each running a real echo round
# trip through the module and the peer library. Skipped in the sanitizer
# builds, whose libraries a plain consumer cannot link.
if(NOT WIN32 AND DGF_INSTALL AND NOT DGF_SANITIZE AND NOT DGF_TSAN)
  set(DGF_CONSUMER_WORK ${CMAKE_CURRENT_BINARY_DIR}/consumers)
  set(DGF_CONSUMER_SH ${CMAKE_CURRENT_SOURCE_DIR}/scripts/consumer.sh)
  add_test(NAME Consumers.InstallIntoATemporaryPrefix
    COMMAND ${DGF_CONSUMER_SH} install ${PROJECT_BINARY_DIR} ${DGF_CONSUMER_WORK})
  set_tests_properties(Consumers.InstallIntoATemporaryPrefix PROPERTIES FIXTURES_SETUP dgf_installed)
  add_test(NAME Consumers.UninstallLeavesNothingBehind
    COMMAND ${DGF_CONSUMER_SH} uninstall ${PROJECT_SOURCE_DIR} ${DGF_CONSUMER_WORK})
  set_tests_properties(Consumers.UninstallLeavesNothingBehind PROPERTIES FIXTURES_CLEANUP dgf_installed)
  foreach(mode find_package pkg-config add_subdirectory)
    add_test(NAME Consumers.${mode}
      COMMAND ${DGF_CONSUMER_SH} ${mode} ${PROJECT_SOURCE_DIR} ${DGF_CONSUMER_WORK} ${CMAKE_CXX_COMPILER})
    set_tests_properties(Consumers.${mode} PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77)
  endforeach()
  set_tests_properties(Consumers.find_package Consumers.pkg-config PROPERTIES FIXTURES_REQUIRED dgf_installed)
  # make package, the packages' contents, and consumers built against the
  # unpacked packages (tests/scripts/package_check.sh).
  add_test(NAME Consumers.DebianPackages
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/package_check.sh ${PROJECT_SOURCE_DIR}
      ${CMAKE_CURRENT_BINARY_DIR}/packages ${CMAKE_CXX_COMPILER} ${PROJECT_VERSION} ${DGF_SOVERSION})
  # It builds the libraries and tools anew: started first, it runs beside the
  # other tests instead of after them.
  set_tests_properties(Consumers.DebianPackages PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 COST 1000)
endif()
