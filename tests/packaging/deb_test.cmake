# Builds the Debian packages with CPack and checks their names, their file
# lists and, where lintian is installed, that it finds no errors.

cmake_minimum_required(VERSION 3.25)

if(NOT DPKG_DEB)
  message("${SKIP_MARKER} dpkg-deb is not installed (Debian package dpkg)")
  return()
endif()

set(work ${WORK_ROOT}/deb)
file(REMOVE_RECURSE ${work})
execute_process(COMMAND ${CPACK} --config ${CPACK_CONFIG} -G DEB -B ${work}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed (${rc}):\n${out}\n${err}")
endif()

file(GLOB debs RELATIVE ${work} ${work}/*.deb)
list(SORT debs)
set(expected_debs liboskel-dev_1.0.0-1_ARCH.deb oskel-cryptor_1.0.0-1_ARCH.deb)
string(REGEX REPLACE "_[^_]+\\.deb" "_ARCH.deb" names "${debs}")
if(NOT names STREQUAL expected_debs)
  message(FATAL_ERROR "cpack made ${debs}, not ${expected_debs}")
endif()

foreach(kind IN ITEMS dev runtime)
  if(kind STREQUAL "dev")
    list(GET debs 0 deb)
    set(expected ${DEV_FILES})
    set(package liboskel-dev)
    set(summary "embeddable oskel module for C and C++ host programs")
  else()
    list(GET debs 1 deb)
    set(expected ${RUNTIME_FILES})
    set(package oskel-cryptor)
    set(summary "protect a file for one named user with a signature file")
  endif()
  list(TRANSFORM expected PREPEND "./usr/")
  list(SORT expected)

  # dpkg-deb -c prints "mode owner size date time path"; keep the files.
  execute_process(COMMAND ${DPKG_DEB} -c ${work}/${deb}
    RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -c ${deb} failed: ${err}")
  endif()
  string(REGEX REPLACE "\n$" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(files)
  foreach(line IN LISTS lines)
    if(line MATCHES "^-[^ ]+ +[^ ]+ +[0-9]+ +[^ ]+ +[^ ]+ +(.*)$")
      list(APPEND files ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(SORT files)
  if(NOT files STREQUAL expected)
    message(FATAL_ERROR "${deb} holds\n  ${files}\nexpected\n  ${expected}")
  endif()

  execute_process(COMMAND ${DPKG_DEB} -f ${work}/${deb} Package Description
    OUTPUT_VARIABLE fields)
  string(FIND "${fields}" "Package: ${package}\nDescription: ${summary}\n " at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "${deb} is not ${package} (${summary}):\n${fields}")
  endif()
endforeach()

if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --fail-on error ${debs}
    WORKING_DIRECTORY ${work} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lintian reports errors:\n${out}${err}")
  endif()
  message("lintian: ${out}")
else()
  message("lintian is not installed; the packages were not linted")
endif()
