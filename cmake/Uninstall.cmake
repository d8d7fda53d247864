# SPDX-License-Identifier: MIT
# Removes what an install put in place: every file named in its manifest
# (install_manifest.txt, which `cmake --install` writes into the build
# directory), then the directories of ours that this leaves empty
# (include/dgramflow, lib/cmake/DgramFlow, share/dgramflow/...,
# share/doc/DgramFlow). Directories shared with other software (lib/,
# lib/pkgconfig, bin/) stay.
#   cmake -DDGF_MANIFEST=BUILD/install_manifest.txt -P cmake/Uninstall.cmake
if(NOT DEFINED DGF_MANIFEST OR NOT EXISTS "${DGF_MANIFEST}")
  message(FATAL_ERROR "uninstall: no install manifest (${DGF_MANIFEST}): nothing was installed from this build directory")
endif()
file(STRINGS "${DGF_MANIFEST}" files)
set(removed 0)
set(dirs)
foreach(f IN LISTS files)
  if(EXISTS "${f}" OR IS_SYMLINK "${f}")
    file(REMOVE "${f}")
    math(EXPR removed "${removed} + 1")
  endif()
  get_filename_component(d "${f}" DIRECTORY)
  list(APPEND dirs "${d}")
endforeach()
# Deepest first, so that share/dgramflow goes after share/dgramflow/wireshark.
list(REMOVE_DUPLICATES dirs)
list(SORT dirs ORDER DESCENDING)
foreach(d IN LISTS dirs)
  get_filename_component(name "${d}" NAME)
  while(name MATCHES "^([Dd]gram[Ff]low|wireshark)$" AND IS_DIRECTORY "${d}")
    file(GLOB left "${d}/*")
    if(left)
      break()
    endif()
    file(REMOVE_RECURSE "${d}")
    get_filename_component(d "${d}" DIRECTORY)
    get_filename_component(name "${d}" NAME)
  endwhile()
endforeach()
list(LENGTH files total)
message(STATUS "uninstall: removed ${removed} of the ${total} files installed")
