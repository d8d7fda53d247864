# SPDX-License-Identifier: MIT
# The layers of the source tree as build targets. Every source file is
# included by its path from the top of the tree ("platform/Port.h"), but no
# target has the top of the tree on its include path: each layer exports a
# folder of its own (an include root in the build tree) in which only its
# source folder appears, so a file sees the folders of the layers its target
# links and no others. An include that runs upward, or sideways into a
# sibling, does not compile.
#
# Layers, top to bottom (each links only those below it):
#   module -> recv, send -> protocol, runtime -> platform -> include/
#   net -> platform;  client -> protocol, platform;  tools (dgf_toolos) -> platform

# dgf_include_root(<target> <scope> <folder>...): puts on <target>'s include
# path (with <scope>) a folder of the build tree in which each <folder> of
# the source tree appears under its own path, as a symbolic link.
function(dgf_include_root target scope)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${target})
  foreach(folder ${ARGN})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(IS_SYMLINK ${root}/${folder})
      file(REMOVE ${root}/${folder})
    endif()
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()

# dgf_layer_flags(<target>): what every object of the libraries is compiled
# with. On Windows each source is compiled once for every binary it goes
# into, so the export macros of the public headers are plain declarations
# there: the DLLs export through their .def files, and a call into the
# other DLL goes through its import library.
function(dgf_layer_flags target)
  if(WIN32)
    target_compile_definitions(${target} PRIVATE DGRAMFLOW_STATIC WIREVALE_STATIC)
  endif()
endfunction()

# include/: the interfaces a host compiles against, below every layer.
add_library(dgf_interface INTERFACE)
target_include_directories(dgf_interface INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)

# platform/: the OS layer, a static archive so that each binary takes only
# the services it uses. The tick counter's state (Clock.cpp) is a target of
# its own: it goes into exactly one binary of a process, the network library
# (or a static program), so that the module and the network library share it.
file(GLOB DGF_PLATFORM_SRC CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/platform/*.cpp ${PROJECT_SOURCE_DIR}/platform/${DGF_PORT}/*.cpp)
list(REMOVE_ITEM DGF_PLATFORM_SRC ${PROJECT_SOURCE_DIR}/platform/Clock.cpp)
add_library(dgf_platform STATIC ${DGF_PLATFORM_SRC})
dgf_include_root(dgf_platform PUBLIC platform)
target_link_libraries(dgf_platform PUBLIC dgf_interface Threads::Threads)
if(WIN32)
  # Winsock for the sockets; bcrypt for BCryptGenRandom (SystemRandomWin32.cpp),
  # imported only by the binaries that take port::FillSystemRandom.
  target_link_libraries(dgf_platform PUBLIC ws2_32 bcrypt)
endif()
add_library(dgf_clock OBJECT ${PROJECT_SOURCE_DIR}/platform/Clock.cpp)
target_link_libraries(dgf_clock PRIVATE dgf_interface)

# The libraries' own layers: object libraries, each source compiled once
# and taken whole into every binary built from it.
# dgf_object_layer(<name> <folder> LINKS <layers below>... SOURCES <globs>...)
function(dgf_object_layer name folder)
  cmake_parse_arguments(PARSE_ARGV 2 L "" "" "LINKS;SOURCES")
  list(TRANSFORM L_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
  file(GLOB sources CONFIGURE_DEPENDS ${L_SOURCES})
  add_library(${name} OBJECT ${sources})
  dgf_include_root(${name} PUBLIC ${folder})
  target_link_libraries(${name} PUBLIC ${L_LINKS})
  dgf_layer_flags(${name})
endfunction()

dgf_layer_flags(dgf_platform)
dgf_layer_flags(dgf_clock)
dgf_object_layer(dgf_protocol protocol LINKS dgf_interface SOURCES protocol/*.cpp)
dgf_object_layer(dgf_runtime runtime LINKS dgf_platform SOURCES runtime/*.cpp)
dgf_object_layer(dgf_recv recv LINKS dgf_runtime dgf_protocol SOURCES recv/*.cpp)
dgf_object_layer(dgf_send send LINKS dgf_runtime dgf_protocol SOURCES send/*.cpp)
dgf_object_layer(dgf_module module LINKS dgf_recv dgf_send SOURCES module/*.cpp)
# The load and unload hooks belong to the shared library alone.
get_target_property(DGF_MODULE_SRC dgf_module SOURCES)
list(REMOVE_ITEM DGF_MODULE_SRC ${PROJECT_SOURCE_DIR}/module/LibraryMain.cpp)
set_target_properties(dgf_module PROPERTIES SOURCES "${DGF_MODULE_SRC}")
dgf_object_layer(dgf_net net LINKS dgf_platform SOURCES net/*.cpp net/${DGF_PORT}/*.cpp)
if(WIN32)
  target_link_libraries(dgf_net PUBLIC ws2_32)
endif()

# Tests and benchmarks look inside every layer: the whole tree is on their
# include path (and on no library's).
add_library(dgf_whole_tree INTERFACE)
target_include_directories(dgf_whole_tree INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
