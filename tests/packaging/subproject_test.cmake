# Builds tests/packaging/subproject, a parent project that adds this source
# tree with add_subdirectory, installs it into a scratch prefix with the
# parent's own install, moves the prefix and runs the installed hosts and
# program from there: the static host must not need a library that nothing
# installed, and the shared host must find the one installed beside it.
include(${SOURCE_DIR}/tests/host/host_check.cmake)

cmake_minimum_required(VERSION 3.17)

set(work ${WORK_ROOT}/subproject)
set(build ${work}/build)
set(prefix ${work}/prefix)
file(REMOVE_RECURSE ${work})

set(configure -S ${CMAKE_CURRENT_LIST_DIR}/subproject -B ${build} -G ${GENERATOR}
  -DOSKEL_SOURCE_DIR=${SOURCE_DIR}
  -DCMAKE_C_COMPILER=${C_COMPILER}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_INSTALL_PREFIX=${prefix})
if(MAKE_PROGRAM)
  list(APPEND configure -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(BUILD_TYPE)
  list(APPEND configure -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
endif()
# The caller's parallelism, or up to 4 compiles beside the tests running.
if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
else()
  cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  if(jobs GREATER 4)
    set(jobs 4)
  endif()
endif()
foreach(step IN ITEMS configure build install)
  if(step STREQUAL "build")
    set(args --build ${build} --parallel ${jobs})
  elseif(step STREQUAL "install")
    set(args --install ${build})
  else()
    set(args ${configure})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${args}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "parent project: ${step} failed (${rc}):\n${out}\n${err}")
  endif()
endforeach()

# The parent's install holds its programs and the shared library it
# installs itself, and nothing else of the module's own install.
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
if(NOT installed STREQUAL "bin/oskel-cryptor;bin/parent-host;bin/parent-host-shared;lib/liboskel.so;lib/liboskel.so.1;lib/liboskel.so.${VERSION}")
  message(FATAL_ERROR "the parent installed: ${installed}")
endif()

# Run from the prefix moved elsewhere, with no library path that could find
# the build's liboskel.so.1: the static host needs no library, the shared
# one finds the prefix's own through its run path.
set(moved ${work}/moved)
file(RENAME ${prefix} ${moved})
unset(ENV{LD_LIBRARY_PATH})
check_host(${moved}/bin/parent-host ${moved}/bin/oskel-cryptor ${work}/run)
check_host(${moved}/bin/parent-host-shared ${moved}/bin/oskel-cryptor ${work}/run-shared)

find_program(READELF readelf)
if(READELF)
  execute_process(COMMAND ${READELF} -d ${moved}/bin/parent-host OUTPUT_VARIABLE dynamic)
  if(dynamic MATCHES "liboskel")
    message(FATAL_ERROR "the static host loads a shared oskel library:\n${dynamic}")
  endif()
  execute_process(COMMAND ${READELF} -d ${moved}/bin/parent-host-shared OUTPUT_VARIABLE dynamic)
  if(NOT dynamic MATCHES "liboskel\\.so\\.1" OR NOT dynamic MATCHES "\\$ORIGIN/\\.\\./lib")
    message(FATAL_ERROR "the shared host lacks liboskel.so.1 or its run path:\n${dynamic}")
  endif()
endif()
