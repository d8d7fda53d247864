# SPDX-License-Identifier: MIT
# Install rules: the public headers in <prefix>/include/dgramflow, the two
# shared libraries and the peer library, the tools, a CMake package
# (find_package(DgramFlow CONFIG): DgramFlow::module, DgramFlow::wirevale,
# DgramFlow::client), pkg-config files (dgramflow, dgramflow-client), the
# Wireshark dissector and the licence. Three components, one Debian package
# each (cmake/Package.cmake): Runtime (the shared libraries), Development
# (headers, link names, the peer library, CMake and pkg-config files) and
# Tools (the echo host, the load tool, the dissector).
include(CMakePackageConfigHelpers)

file(GLOB DGF_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${DGF_PUBLIC_HEADERS} ${PROJECT_SOURCE_DIR}/client/ClientPeer.h
  DESTINATION ${DGF_INSTALL_INCLUDEDIR} COMPONENT Development)

install(TARGETS DgramFlow Wirevale dgramflow_client EXPORT DgramFlowTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)

if(TARGET dgramflow-echo AND TARGET dgramflow-load)
  if(NOT WIN32)
    # The echo host finds libDgramFlow in the prefix's library folder.
    file(RELATIVE_PATH DGF_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(dgramflow-echo PROPERTIES INSTALL_RPATH "$ORIGIN/${DGF_BIN_TO_LIB}")
  endif()
  install(TARGETS dgramflow-echo dgramflow-load RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
endif()

set(DGF_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/DgramFlow)
install(EXPORT DgramFlowTargets NAMESPACE DgramFlow:: DESTINATION ${DGF_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/DgramFlowConfig.cmake.in
  ${PROJECT_BINARY_DIR}/DgramFlowConfig.cmake INSTALL_DESTINATION ${DGF_CMAKE_DIR})
# While the major version is 0 a new minor version may break the ABI.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(DGF_COMPATIBILITY SameMinorVersion)
else()
  set(DGF_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/DgramFlowConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ${DGF_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/DgramFlowConfig.cmake ${PROJECT_BINARY_DIR}/DgramFlowConfigVersion.cmake
  DESTINATION ${DGF_CMAKE_DIR} COMPONENT Development)

# pkg-config files that find the prefix from their own place, so the tree
# can be installed under any --prefix and moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "DgramFlow: CMAKE_INSTALL_LIBDIR must be relative to the prefix")
endif()
file(RELATIVE_PATH DGF_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc dgramflow dgramflow-client)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT Development)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/dgramflow.lua
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dgramflow/wireshark COMPONENT Tools)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)

# `cmake --build BUILD --target uninstall` (make uninstall): removes what
# the last install from this build directory put in place.
if(NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DDGF_MANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
      -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
    COMMENT "Removing what the last install from ${PROJECT_BINARY_DIR} installed")
endif()

include(${PROJECT_SOURCE_DIR}/cmake/Package.cmake)
