# Installation, in three components:
#   runtime  the program, its manual page and its bash, zsh and fish
#            completions;
#   lib      the shared library liboskel.so.1;
#   dev      the headers (all of include/oskel), liboskel.so, liboskel.a, the
#            CMake package (find_package(oskel) gives oskel::oskel) and the
#            pkg-config file.
# `cmake --build BUILD --target uninstall` removes what the last install
# laid down.

include(CMakePackageConfigHelpers)

# --- runtime ---------------------------------------------------------------

install(TARGETS oskel-cryptor
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# The manual page with the project version in its title line; the date is
# SOURCE_DATE_EPOCH's where that is set, so a rebuild gives the same page.
string(TIMESTAMP OSKEL_MAN_DATE "%Y-%m-%d" UTC)
set(OSKEL_MAN_PAGE ${PROJECT_BINARY_DIR}/man/oskel-cryptor.1)
configure_file(${PROJECT_SOURCE_DIR}/man/oskel-cryptor.1.in ${OSKEL_MAN_PAGE} @ONLY)
install(FILES ${OSKEL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

install(FILES ${PROJECT_SOURCE_DIR}/completion/oskel-cryptor.bash
  RENAME oskel-cryptor DESTINATION ${OSKEL_BASH_COMPLETION_DIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/completion/_oskel-cryptor
  DESTINATION ${OSKEL_ZSH_COMPLETION_DIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/completion/oskel-cryptor.fish
  DESTINATION ${OSKEL_FISH_COMPLETION_DIR} COMPONENT runtime)

# --- lib and dev -----------------------------------------------------------

install(TARGETS oskel_shared oskel_static EXPORT oskel-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# The folder is the public interface: whatever it holds is installed.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/oskel
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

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

# oskel.pc names the prefix the install goes to, which `cmake --install
# --prefix` may choose only then: the file is finished at install time.
# Absolute directories let pkg-config leave out the system ones.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(OSKEL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(OSKEL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(OSKEL_PC_LINK_OPTIONS)
if(OSKEL_HOST_LINK_OPTIONS)
  list(JOIN OSKEL_HOST_LINK_OPTIONS " " OSKEL_PC_LINK_OPTIONS)
  string(PREPEND OSKEL_PC_LINK_OPTIONS " ")
endif()
set(OSKEL_PC_PREFIX "@OSKEL_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/oskel.pc.in ${PROJECT_BINARY_DIR}/cmake/oskel.pc.in @ONLY)
install(CODE "
  set(OSKEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/cmake/oskel.pc.in\" \"${PROJECT_BINARY_DIR}/cmake/oskel.pc\" @ONLY)
  " COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/cmake/oskel.pc DESTINATION ${OSKEL_PC_DIR} COMPONENT dev)

# --- uninstall -------------------------------------------------------------

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
    -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing the files of the last install"
  VERBATIM)
