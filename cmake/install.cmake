# Installation and packaging.
#
# Component "runtime": the program, its manual page and its bash completion.
# Component "dev": the static library, the headers a host includes, the CMake
# package (find_package(oskel) gives oskel::oskel) and the pkg-config file.
# CPack turns the two components into two Debian packages (cpack -G DEB).

include(CMakePackageConfigHelpers)
include(${PROJECT_SOURCE_DIR}/cmake/layout.cmake)

list(TRANSFORM OSKEL_HOST_HEADER_NAMES PREPEND ${PROJECT_SOURCE_DIR}/include/oskel/
  OUTPUT_VARIABLE OSKEL_HOST_HEADERS)

# The library is static C++, and a C host links it with the C compiler's
# driver: the installed interface names the C++ runtime itself. A library
# built with the sanitizers needs their runtimes in every host as well.
set(OSKEL_HOST_LIBS stdc++)
set(OSKEL_HOST_LINK_OPTIONS)
if(OSKEL_SANITIZE)
  set(OSKEL_HOST_LINK_OPTIONS -fsanitize=address,undefined)
endif()
target_link_libraries(oskel INTERFACE "$<INSTALL_INTERFACE:${OSKEL_HOST_LIBS}>")
if(OSKEL_HOST_LINK_OPTIONS)
  target_link_options(oskel INTERFACE "$<INSTALL_INTERFACE:${OSKEL_HOST_LINK_OPTIONS}>")
endif()

# --- runtime ---------------------------------------------------------------

install(TARGETS oskel-cryptor
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

set(OSKEL_MAN_SOURCE ${PROJECT_SOURCE_DIR}/man/oskel-cryptor.1)
if(OSKEL_GZIP)
  set(OSKEL_MAN_PAGE ${PROJECT_BINARY_DIR}/man/${OSKEL_MAN_NAME})
  add_custom_command(OUTPUT ${OSKEL_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2\"" ${OSKEL_GZIP} ${OSKEL_MAN_SOURCE} ${OSKEL_MAN_PAGE}
    DEPENDS ${OSKEL_MAN_SOURCE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(oskel_man ALL DEPENDS ${OSKEL_MAN_PAGE})
else()
  set(OSKEL_MAN_PAGE ${OSKEL_MAN_SOURCE})
endif()
install(FILES ${OSKEL_MAN_PAGE}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

install(FILES ${PROJECT_SOURCE_DIR}/completion/oskel-cryptor
  DESTINATION ${OSKEL_COMPLETION_DIR} COMPONENT runtime)

# --- dev -------------------------------------------------------------------

install(TARGETS oskel EXPORT oskel-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${OSKEL_HOST_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/oskel COMPONENT dev)

install(EXPORT oskel-targets NAMESPACE oskel::
  DESTINATION ${OSKEL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/oskel-config.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/oskel-config.cmake
  INSTALL_DESTINATION ${OSKEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/oskel-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/oskel-config.cmake
  ${PROJECT_BINARY_DIR}/cmake/oskel-config-version.cmake
  DESTINATION ${OSKEL_CMAKE_DIR} COMPONENT dev)

# The pkg-config file finds its prefix from its own place, so the installed
# tree can be moved (cmake --install --prefix, a package's root).
if(IS_ABSOLUTE "${OSKEL_PC_DIR}")
  set(OSKEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH OSKEL_PC_UP /root/${OSKEL_PC_DIR} /root)
  string(REGEX REPLACE "/$" "" OSKEL_PC_UP "${OSKEL_PC_UP}")
  set(OSKEL_PC_PREFIX "\${pcfiledir}/${OSKEL_PC_UP}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(OSKEL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(OSKEL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
list(TRANSFORM OSKEL_HOST_LIBS PREPEND -l OUTPUT_VARIABLE OSKEL_PC_LIBS)
list(APPEND OSKEL_PC_LIBS ${OSKEL_HOST_LINK_OPTIONS})
list(JOIN OSKEL_PC_LIBS " " OSKEL_PC_LIBS)
configure_file(${PROJECT_SOURCE_DIR}/cmake/oskel.pc.in ${PROJECT_BINARY_DIR}/cmake/oskel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/oskel.pc
  DESTINATION ${OSKEL_PC_DIR} COMPONENT dev)

# --- Debian packages -------------------------------------------------------

include(${PROJECT_SOURCE_DIR}/cmake/cpack.cmake)
