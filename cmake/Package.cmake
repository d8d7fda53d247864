# SPDX-License-Identifier: MIT
# Debian packages of the install components (`make package`, or `cpack` in a
# build directory configured with -DCMAKE_INSTALL_PREFIX=/usr, so that the
# libraries go to the system's multiarch folder):
#   libdgramflow<SONAME version>  Runtime: libDgramFlow and libWirevale, the licence
#   libdgramflow-dev              Development: headers, link names, the peer
#                                 library, the CMake package, pkg-config files
#   dgramflow-tools               Tools: dgramflow-echo, dgramflow-load, the
#                                 Wireshark dissector
# The -dev and tools packages depend on the runtime package of the same
# version. With dpkg-shlibdeps (dpkg-dev) and file, the system libraries
# they need are read from the binaries, with their versions, and the runtime
# package gets a shlibs file; without them they are named plainly.
if(WIN32)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dgramflow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The DgramFlow developers")
set(CPACK_PACKAGE_CONTACT "The DgramFlow developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development Tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)

string(TOLOWER "libdgramflow${DGF_SOVERSION}" DGF_DEB_RUNTIME)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${DGF_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libdgramflow-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dgramflow-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "DgramFlow reliable-UDP server module (shared libraries)\n\
libDgramFlow, the module a server application loads to run sessions, single\n\
packets and streams with many client peers over UDP, and libWirevale, the\n\
UDP network library it drives.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "DgramFlow reliable-UDP server module (development files)\n\
The headers a host compiles against, the link names of the shared libraries,\n\
the peer library for client applications (libdgramflow_client.a,\n\
ClientPeer.h), the CMake package (find_package(DgramFlow)) and the\n\
pkg-config files dgramflow and dgramflow-client.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "DgramFlow reliable-UDP server module (tools)\n\
dgramflow-echo, a server that echoes everything its peers send, and\n\
dgramflow-load, many client sessions against a server with every echo\n\
checked; the Wireshark dissector of the protocol.")

find_program(DGF_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(DGF_FILE file)
if(DGF_DPKG_SHLIBDEPS AND DGF_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The runtime package says which package provides its SONAMEs, for
  # packages built against it.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # The tools link the runtime package's libraries, which no installed
  # package provides yet: dpkg-shlibdeps finds them here.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
