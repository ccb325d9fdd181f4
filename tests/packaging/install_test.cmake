# Installs the build into a fresh prefix and checks that exactly the
# expected files are there, that each installed header compiles on its own
# (and twice) as C89, C11, C++98, C++11 and C++20, pedantic and with every
# warning an error, from the installed include directory alone, and that the
# installed program runs.

cmake_minimum_required(VERSION 3.17)

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}\n${err}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT installed STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${installed})
  set(extra ${installed})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "installed files differ from the expected ones\n"
                      "missing: ${missing}\nnot expected: ${extra}")
endif()

# Every installed header stands on its own, in every language it claims,
# with no include directory but the installed one.
set(scratch ${WORK_ROOT}/headers)
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch})
file(GLOB headers RELATIVE ${INCLUDE_DIR} ${INCLUDE_DIR}/oskel/*.h)
if(NOT headers)
  message(FATAL_ERROR "no headers installed in ${INCLUDE_DIR}/oskel")
endif()
foreach(h IN LISTS headers)
  string(MAKE_C_IDENTIFIER ${h} name)
  # A declaration after the includes: a translation unit may not be empty.
  file(WRITE ${scratch}/${name}.c "#include <${h}>\n#include <${h}>\ntypedef int header_checked;\n")
  foreach(std IN ITEMS c89 c11 c++98 c++11 c++20)
    if(std MATCHES "^c\\+\\+")
      set(compiler ${CXX_COMPILER})
      set(lang c++)
    else()
      set(compiler ${C_COMPILER})
      set(lang c)
    endif()
    execute_process(
      COMMAND ${compiler} -x ${lang} -std=${std} -pedantic -Wall -Wextra -Werror
        -fsyntax-only -I${INCLUDE_DIR} ${scratch}/${name}.c
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "installed ${h} does not compile as ${std}:\n${out}${err}")
    endif()
  endforeach()
endforeach()

execute_process(COMMAND ${CLI} --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "1.0\n")
  message(FATAL_ERROR "installed program: --version gave ${rc}, \"${out}\"")
endif()
