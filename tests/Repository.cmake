# SPDX-License-Identifier: MIT
# Checks of the repository itself, run by the native build: the README's and
# docs/' code snippets are excerpts of the examples, every page of docs/ has
# its table of contents, every relative link leads somewhere, and every
# source and build file carries its licence line (so that a merge that
# brings a file without one fails here).
if(NOT WIN32)
  foreach(c snippets:CodeSnippetsAreExcerptsOfTheExamples toc:EveryPageListsItsHeadings
            links:RelativeLinksLeadToFilesAndHeadings)
    string(REPLACE ":" ";" c "${c}")
    list(GET c 0 c_mode)
    list(GET c 1 c_name)
    add_test(NAME Docs.${c_name}
      COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_docs.sh ${c_mode} ${PROJECT_SOURCE_DIR})
  endforeach()
  add_test(NAME Licence.EverySourceAndBuildFileCarriesTheSpdxLine
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_spdx.sh ${PROJECT_SOURCE_DIR})
endif()
