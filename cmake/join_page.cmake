# Joins one web page from its pieces: cmake -DROOT=<web folder>
#   -DPAGE=<skeleton> -DPIECES=<a|b|...> -DOUT=<file> -P join_page.cmake
#
# PAGE and PIECES are paths under ROOT. Every file starts with a header
# comment (//, /* */ or <!-- -->) that ends at its first blank line; the
# header says what the file is for and stays out of the page. A line that is
# only "// @join PATH" or "/* @join PATH */" is replaced by the file PATH
# (under ROOT), joined the same way, with that line's indentation put before
# each of its lines. PIECES must name exactly the files joined, so that the
# build, which reruns the join when one of them changes, misses none; a file
# joined twice would define its names twice in one script, and is refused.
cmake_minimum_required(VERSION 3.20)

foreach(var ROOT PAGE OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "join_page: ${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" PIECES "${PIECES}")
set_property(GLOBAL PROPERTY join_used "")

# The text of the file `rel` under ROOT with its header left out and every
# @join line replaced, without trailing newlines, in `out`.
function(join_file rel out)
  get_property(used GLOBAL PROPERTY join_used)
  if(rel IN_LIST used)
    message(FATAL_ERROR "web/${rel} is joined twice")
  endif()
  set_property(GLOBAL APPEND PROPERTY join_used "${rel}")
  if(NOT EXISTS "${ROOT}/${rel}")
    message(FATAL_ERROR "web/${rel} is joined but does not exist")
  endif()
  file(READ "${ROOT}/${rel}" text)

  string(FIND "${text}" "\n\n" cut)
  if(cut LESS 0)
    message(FATAL_ERROR "web/${rel}: no blank line after the header comment")
  endif()
  string(SUBSTRING "${text}" 0 ${cut} header)
  math(EXPR from "${cut} + 2")
  string(SUBSTRING "${text}" ${from} -1 body)
  if(NOT body MATCHES "[^ \t\n]")
    message(FATAL_ERROR "web/${rel} has nothing after its header comment")
  endif()
  # The header must be one comment and nothing else, so that no code is
  # mistaken for it and dropped.
  set(stray "")
  if(header MATCHES "^//")
    string(REGEX MATCH "\n[^/]|\n/[^/]|\n/$" stray "${header}")
  elseif(header MATCHES "^/\\*")
    string(FIND "${header}" "*/" close)
    string(LENGTH "${header}" len)
    math(EXPR close "${close} + 2")
    if(NOT close EQUAL len)
      set(stray "code")
    endif()
  elseif(header MATCHES "^<!--")
    string(FIND "${header}" "-->" close)
    string(LENGTH "${header}" len)
    math(EXPR close "${close} + 3")
    if(NOT close EQUAL len)
      set(stray "code")
    endif()
  else()
    set(stray "code")
  endif()
  if(stray)
    message(FATAL_ERROR "web/${rel}: the text before the first blank line must be one header comment")
  endif()

  # An inline piece must not close the element it is joined into.
  if(NOT rel STREQUAL PAGE)
    string(TOLOWER "${body}" lower)
    foreach(tag "</script" "</style")
      string(FIND "${lower}" "${tag}" at)
      if(at GREATER_EQUAL 0)
        message(FATAL_ERROR "web/${rel} contains \"${tag}\", which would end the page's inline element")
      endif()
    endforeach()
  endif()

  # Each match is one whole @join line, its leading newline included.
  set(text "\n${body}\n")
  string(REGEX MATCHALL "\n[ \t]*(//|/\\*) @join[^\n]*" lines "${text}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^\n([ \t]*)(// @join ([^ \t]+)|/\\* @join ([^ \t]+) \\*/)[ \t]*$")
      string(STRIP "${line}" shown)
      message(FATAL_ERROR "web/${rel}: a join line is \"// @join PATH\" or \"/* @join PATH */\", not \"${shown}\"")
    endif()
    set(indent "${CMAKE_MATCH_1}")
    set(child "${CMAKE_MATCH_3}${CMAKE_MATCH_4}")
    join_file("${child}" piece)
    if(NOT indent STREQUAL "")
      string(REGEX REPLACE "\n([^\n])" "\n${indent}\\1" piece "\n${piece}")
      string(SUBSTRING "${piece}" 1 -1 piece)
    endif()
    string(REPLACE "${line}\n" "\n${piece}\n" text "${text}")
  endforeach()
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(SUBSTRING "${text}" 1 -1 text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

join_file("${PAGE}" page)

get_property(used GLOBAL PROPERTY join_used)
list(REMOVE_ITEM used "${PAGE}")
foreach(p IN LISTS used)
  if(NOT p IN_LIST PIECES)
    message(FATAL_ERROR "web/${p} is joined into web/${PAGE} but not listed with it in web/CMakeLists.txt, so editing it would not rebuild the page")
  endif()
endforeach()
foreach(p IN LISTS PIECES)
  if(NOT p IN_LIST used)
    message(FATAL_ERROR "web/${p} is listed for web/${PAGE} in web/CMakeLists.txt but not joined by any @join line")
  endif()
endforeach()

file(WRITE "${OUT}" "${page}\n")
