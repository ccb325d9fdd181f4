# Builds the examples as a project of their own against the installed CMake
# package, then runs both hosts.
include(${CMAKE_CURRENT_LIST_DIR}/host_check.cmake)

cmake_minimum_required(VERSION 3.25)

set(build ${WORK_ROOT}/find-package)
file(REMOVE_RECURSE ${build})
set(args -S ${SOURCE_DIR}/examples -B ${build} -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${PREFIX}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_C_COMPILER=${C_COMPILER}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror"
  "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror")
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
    message(FATAL_ERROR "examples: ${step} failed (${rc}):\n${out}\n${err}")
  endif()
endforeach()

# The package found must be the one just installed.
file(STRINGS ${build}/CMakeCache.txt found REGEX "^oskel_DIR:")
if(NOT found STREQUAL "oskel_DIR:PATH=${CMAKE_DIR}")
  message(FATAL_ERROR "found another oskel package: ${found}")
endif()

check_host(${build}/oskel-example-c ${CLI} ${WORK_ROOT}/find-package-c)
check_host(${build}/oskel-example-cxx ${CLI} ${WORK_ROOT}/find-package-cxx)
