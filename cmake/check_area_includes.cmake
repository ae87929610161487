# Run by the build (cmake -P) for one area of src/tolvern/, for the platform
# and vastra libraries and for each test and benchmark target: fails when a
# file includes a header of an area it does not name as a dependency.
#   -DAREA="area access" -DALLOWED="api;store" -DFILES="a.cpp;b.h" -DSTAMP=path
#   -DOWNERS="api/routes.h:routes"  headers whose area is not their folder's
# A header "tolvern/<folder>/<file>" belongs to the area <folder>, unless
# OWNERS gives it another.
cmake_minimum_required(VERSION 3.25)
set(self "")
if(AREA MATCHES "^area (.+)$")
  set(self "${CMAKE_MATCH_1}")
endif()
set(bad "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"tolvern/")
  foreach(line IN LISTS lines)
    if(line MATCHES "\"tolvern/(([a-z_]+)/[^\"]+)\"")
      set(path "${CMAKE_MATCH_1}")
      set(area "${CMAKE_MATCH_2}")
      foreach(owner IN LISTS OWNERS)
        if(owner MATCHES "^(.+):(.+)$" AND CMAKE_MATCH_1 STREQUAL path)
          set(area "${CMAKE_MATCH_2}")
        endif()
      endforeach()
      if(NOT area STREQUAL self AND NOT area IN_LIST ALLOWED)
        string(APPEND bad "\n  ${file}: ${line}")
      endif()
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "${AREA} includes areas it does not depend on (name them in its AREAS or LIBS if the "
                      "architecture allows it; see src/tolvern/CMakeLists.txt):${bad}")
endif()
file(TOUCH "${STAMP}")
