# The installed libraries show hosts the public C names and nothing else:
# the shared library's dynamic symbols and the static archive's global
# definitions are exactly the names of the Debian symbols file, and the
# shared library carries its SONAME. In the archive, the C++ runtime's own
# template instances stay weak globals, which a host's copies must be able
# to merge with; none of the module's own names may.

cmake_minimum_required(VERSION 3.17)

find_program(NM nm)
find_program(READELF readelf)
if(NOT NM OR NOT READELF)
  message("${SKIP_MARKER} nm or readelf is not installed (Debian package binutils)")
  return()
endif()

# The expected names: the lines " name@Base version" of the symbols file.
file(STRINGS ${SYMBOLS_FILE} lines REGEX "^ [^ ]+@Base ")
set(expected)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^ ([^ @]+)@Base .*" "\\1" name "${line}")
  list(APPEND expected ${name})
endforeach()
list(SORT expected)

# nm prints "address type name"; keep the names of the given types.
function(defined_names out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TYPES" "COMMAND")
  execute_process(COMMAND ${arg_COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${arg_COMMAND} failed: ${err}")
  endif()
  string(REPLACE "\n" ";" listing "${listing}")
  set(names)
  foreach(line IN LISTS listing)
    if(line MATCHES "^[0-9a-f]* *([${arg_TYPES}]) (.+)$")
      list(APPEND names ${CMAKE_MATCH_2})
    endif()
  endforeach()
  # A sanitizer build adds names of its own for every global.
  list(FILTER names EXCLUDE REGEX "^__(odr_asan|asan|ubsan|sanitizer)")
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

defined_names(dynamic TYPES "A-Z" COMMAND ${NM} -D --defined-only ${SHARED})
if(NOT dynamic STREQUAL expected)
  message(FATAL_ERROR "${SHARED} exports\n  ${dynamic}\nnot\n  ${expected}")
endif()
message("exported dynamic symbols: ${dynamic}")

defined_names(global TYPES "ABCDGRSTu" COMMAND ${NM} -g --defined-only ${STATIC})
if(NOT global STREQUAL expected)
  message(FATAL_ERROR "${STATIC} defines the global symbols\n  ${global}\nnot\n  ${expected}")
endif()
defined_names(weak TYPES "VW" COMMAND ${NM} -g --defined-only ${STATIC})
list(FILTER weak INCLUDE REGEX "^_ZN5oskel|^_ZNK5oskel|^_ZZN5oskel")
if(weak)
  message(FATAL_ERROR "${STATIC} leaves the module's own names global: ${weak}")
endif()

execute_process(COMMAND ${READELF} -d ${SHARED} OUTPUT_VARIABLE dynamic_section)
if(NOT dynamic_section MATCHES "\\(SONAME\\)[^\n]*\\[${SONAME}\\]")
  message(FATAL_ERROR "${SHARED} has no SONAME ${SONAME}:\n${dynamic_section}")
endif()
