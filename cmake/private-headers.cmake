# A module's internal.h is private to it: only files in the module's own folder (its sources,
# tests, benchmarks, fuzz targets and test support below it) may include it. The repository
# root is everyone's include folder, so the compiler cannot enforce this; the configure step
# does, and refuses a build where a file reaches into another module's internals.
#
# Included from the top CMakeLists.txt, or run on its own for a tree:
#   cmake -DDRAVLIK_TREE=<dir> -P cmake/private-headers.cmake

function(dravlik_check_private_headers root)
  # In a configure run a new or removed source file runs the check again.
  set(rerun "")
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set(rerun CONFIGURE_DEPENDS)
  endif()
  file(GLOB_RECURSE sources RELATIVE "${root}" ${rerun}
    "${root}/platform/*.cpp" "${root}/platform/*.h"
    "${root}/quillorant/*.cpp" "${root}/quillorant/*.h"
    "${root}/pkg/*.cpp" "${root}/pkg/*.h"
    "${root}/tools/*.cpp" "${root}/tools/*.h"
    "${root}/tests/*.cpp" "${root}/tests/*.h"
    "${root}/bench/*.cpp" "${root}/bench/*.h")
  set(offences "")
  foreach(source IN LISTS sources)
    file(STRINGS "${root}/${source}" includes
      REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*internal\\.h[\">]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"<]*[\"<]([^\">]*)[\">].*$" "\\1" header "${line}")
      get_filename_component(module "${header}" DIRECTORY)
      if(module STREQUAL "")
        # "internal.h" next to the file itself.
        continue()
      endif()
      string(FIND "${source}" "${module}/" at)
      if(NOT at EQUAL 0)
        string(APPEND offences "\n  ${source} includes ${header}")
      endif()
    endforeach()
  endforeach()
  if(offences)
    message(FATAL_ERROR "a module's internal.h is private to its folder; these files include "
      "another module's:${offences}\nUse the module's public header; move what is needed there.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED DRAVLIK_TREE)
  dravlik_check_private_headers("${DRAVLIK_TREE}")
endif()
