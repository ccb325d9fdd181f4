# An install into a fresh prefix, then the uninstall target: every file the
# install laid down is gone again (empty directories may stay).

cmake_minimum_required(VERSION 3.17)

set(prefix ${WORK_ROOT}/uninstall-prefix)
file(REMOVE_RECURSE ${prefix})
foreach(step IN ITEMS install uninstall)
  if(step STREQUAL "install")
    set(args --install ${BUILD_DIR} --prefix ${prefix})
  else()
    set(args --build ${BUILD_DIR} --target uninstall)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${args}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake ${args} failed (${rc}):\n${out}\n${err}")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${prefix}/*)
  if(step STREQUAL "install" AND NOT files)
    message(FATAL_ERROR "the install laid down nothing in ${prefix}")
  endif()
endforeach()
if(files)
  message(FATAL_ERROR "the uninstall left files behind: ${files}")
endif()
