# Compiles the example hosts in every language standard with nothing but the
# flags pkg-config gives for the installed oskel.pc, linked to the shared
# library (--libs) and to the static one (--static --libs, the archive
# chosen with -Bstatic), pedantic and with every warning an error; then runs
# every host.
include(${CMAKE_CURRENT_LIST_DIR}/host_check.cmake)

cmake_minimum_required(VERSION 3.17)

find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
  message("${SKIP_MARKER} pkg-config is not installed (Debian package pkg-config)")
  return()
endif()

# Only the installed file is to be seen.
set(ENV{PKG_CONFIG_LIBDIR} ${PC_DIR})
unset(ENV{PKG_CONFIG_PATH})
function(pkg_config out)
  execute_process(COMMAND ${PKG_CONFIG} ${ARGN} oskel
    RESULT_VARIABLE rc OUTPUT_VARIABLE value ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} oskel failed: ${err}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

pkg_config(modversion --modversion)
if(NOT modversion STREQUAL VERSION)
  message(FATAL_ERROR "oskel.pc has version ${modversion}, not ${VERSION}")
endif()
pkg_config(cflags --cflags)
pkg_config(shared_libs --libs)
pkg_config(static_libs --static --libs)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(shared_libs UNIX_COMMAND "${shared_libs}")
separate_arguments(static_libs UNIX_COMMAND "${static_libs}")
list(TRANSFORM static_libs REPLACE "^-loskel$" "-Wl,-Bstatic;-loskel;-Wl,-Bdynamic")
if(NOT static_libs MATCHES "-lstdc\\+\\+" OR NOT static_libs MATCHES "-pthread")
  message(FATAL_ERROR "pkg-config --static --libs names no C++ runtime or thread library: ${static_libs}")
endif()

# The shared hosts find the installed library at run time.
set(ENV{LD_LIBRARY_PATH} ${LIB_DIR})

set(work ${WORK_ROOT}/pkg-config)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
foreach(link IN ITEMS shared static)
  foreach(std IN ITEMS c89 c11 c++11 c++14 c++20)
    if(std MATCHES "^c\\+\\+")
      set(compiler ${CXX_COMPILER})
      set(source ${SOURCE_DIR}/examples/host.cpp)
    else()
      set(compiler ${C_COMPILER})
      set(source ${SOURCE_DIR}/examples/host.c)
    endif()
    set(host ${work}/host-${std}-${link})
    execute_process(
      COMMAND ${compiler} -std=${std} -pedantic -Wall -Wextra -Werror ${cflags}
        ${source} ${${link}_libs} -o ${host}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "building ${source} as ${std} (${link}) with pkg-config flags failed:\n${out}${err}")
    endif()
    check_host(${host} ${CLI} ${work}/run-${std}-${link})
  endforeach()
endforeach()
