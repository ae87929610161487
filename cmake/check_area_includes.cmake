# Run by the build (cmake -P) for one area of src/tolvern/: fails when a file
# of the area includes a header of an area it does not name as a dependency.
#   -DAREA=access -DALLOWED="api;server;store" -DFILES="a.cpp;b.h" -DSTAMP=path
cmake_minimum_required(VERSION 3.25)
set(bad "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"tolvern/")
  foreach(line IN LISTS lines)
    if(line MATCHES "\"tolvern/([a-z_]+)/")
      set(area "${CMAKE_MATCH_1}")
      if(NOT area STREQUAL AREA AND NOT area IN_LIST ALLOWED)
        string(APPEND bad "\n  ${file}: ${line}")
      endif()
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "area ${AREA} includes areas it does not depend on (add them to its AREAS in "
                      "src/tolvern/CMakeLists.txt if the architecture allows it):${bad}")
endif()
file(TOUCH "${STAMP}")
