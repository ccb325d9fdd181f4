# Builds the example hosts against the installed CMake package in every
# language standard, shared and static (tests/host/matrix), and once more
# with OSKEL_LINK_STATIC; runs every host and checks which library each one
# loads.
include(${CMAKE_CURRENT_LIST_DIR}/host_check.cmake)

cmake_minimum_required(VERSION 3.17)

find_program(READELF readelf)

# build_matrix(DIR [ARGS...]): configures and builds tests/host/matrix in DIR.
function(build_matrix build)
  file(REMOVE_RECURSE ${build})
  set(args -S ${CMAKE_CURRENT_LIST_DIR}/matrix -B ${build} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${PREFIX}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_C_FLAGS=-pedantic -Wall -Wextra -Werror"
    "-DCMAKE_CXX_FLAGS=-pedantic -Wall -Wextra -Werror"
    ${ARGN})
  if(MAKE_PROGRAM)
    list(APPEND args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
  if(BUILD_TYPE)
    list(APPEND args -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
  endif()
  foreach(step IN ITEMS configure build)
    if(step STREQUAL "build")
      set(args --build ${build})
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} ${args}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "host matrix: ${step} failed (${rc}):\n${out}\n${err}")
    endif()
  endforeach()
  # The package found must be the one just installed.
  file(STRINGS ${build}/CMakeCache.txt found REGEX "^oskel_DIR:")
  if(NOT found STREQUAL "oskel_DIR:PATH=${CMAKE_DIR}")
    message(FATAL_ERROR "found another oskel package: ${found}")
  endif()
endfunction()

# expect_link(HOST shared|static): the host loads liboskel.so.1, or does not.
function(expect_link host link)
  if(NOT READELF)
    return()
  endif()
  execute_process(COMMAND ${READELF} -d ${host} OUTPUT_VARIABLE dynamic)
  string(FIND "${dynamic}" "[liboskel.so.1]" at)
  if(link STREQUAL "shared" AND at EQUAL -1)
    message(FATAL_ERROR "${host} does not load liboskel.so.1")
  elseif(link STREQUAL "static" AND NOT at EQUAL -1)
    message(FATAL_ERROR "${host} loads liboskel.so.1 though it links the archive")
  endif()
endfunction()

set(build ${WORK_ROOT}/find-package)
build_matrix(${build})
foreach(link IN ITEMS shared static)
  foreach(std IN ITEMS c90 c11 cxx11 cxx14 cxx20)
    set(host host-${std}-${link})
    check_host(${build}/${host} ${CLI} ${WORK_ROOT}/find-package-run/${host})
    expect_link(${build}/${host} ${link})
  endforeach()
endforeach()
check_host(${build}/host-default ${CLI} ${WORK_ROOT}/find-package-run/default)
expect_link(${build}/host-default shared)

set(build ${WORK_ROOT}/find-package-static)
build_matrix(${build} -DOSKEL_LINK_STATIC=ON)
check_host(${build}/host-default ${CLI} ${WORK_ROOT}/find-package-run/default-static)
expect_link(${build}/host-default static)
