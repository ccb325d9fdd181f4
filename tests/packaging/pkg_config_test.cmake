# Compiles the C example with nothing but the flags pkg-config gives for the
# installed oskel.pc, then runs it.
include(${CMAKE_CURRENT_LIST_DIR}/host_check.cmake)

cmake_minimum_required(VERSION 3.25)

find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
  message("${SKIP_MARKER} pkg-config is not installed (Debian package pkg-config)")
  return()
endif()

# Only the installed file is to be seen.
set(ENV{PKG_CONFIG_LIBDIR} ${PC_DIR})
unset(ENV{PKG_CONFIG_PATH})
foreach(query IN ITEMS modversion cflags libs)
  execute_process(COMMAND ${PKG_CONFIG} --${query} oskel
    RESULT_VARIABLE rc OUTPUT_VARIABLE ${query} ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config --${query} oskel failed: ${err}")
  endif()
endforeach()
if(NOT modversion STREQUAL "1.0.0")
  message(FATAL_ERROR "oskel.pc has version ${modversion}")
endif()
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")

set(work ${WORK_ROOT}/pkg-config)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
execute_process(
  COMMAND ${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${cflags}
    ${SOURCE_DIR}/examples/host.c ${libs} -o ${work}/oskel-example-c
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the C example with pkg-config flags failed:\n${out}${err}")
endif()

check_host(${work}/oskel-example-c ${CLI} ${work}/run)
