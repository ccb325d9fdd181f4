# Debian packages from the two install components:
#   oskel-cryptor  the program, its manual page and bash completion
#   liboskel-dev   the library, headers, CMake package and pkg-config file
# Build them from a release build with: cpack -G DEB

set(OSKEL_PACKAGE_CONTACT "oskel-cryptor maintainers <maintainers@oskel-cryptor.invalid>"
  CACHE STRING "Maintainer named in the Debian packages")

set(CPACK_PACKAGE_NAME oskel-cryptor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${OSKEL_PACKAGE_CONTACT}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "oskel-cryptor program")
set(CPACK_COMPONENT_DEV_DISPLAY_NAME "oskel module for host programs")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME oskel-cryptor)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "protect a file for one named user with a signature file
oskel-cryptor derives a key table from a short signature key text and
writes it as a signature file, encrypts a file into a user file that
carries the user's login and password, a checksum and the length, and
decrypts it again after checking them.

The cipher is a rolling byte substitution and the key is weak; read the
SECURITY NOTES in oskel-cryptor(1) before relying on it.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liboskel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libstdc++-12-dev | libstdc++-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "embeddable oskel module for C and C++ host programs
The static library liboskel.a and the header oskel/oskel.h let a host
program create signature files, write user files and decrypt them through
the module's API mode, with its own signature key text and credentials.
The package carries the CMake package (find_package(oskel), target
oskel::oskel) and the pkg-config file oskel.pc.")

# The program's library dependencies come from dpkg-shlibdeps when it is
# there, and are named by hand otherwise.
find_program(OSKEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(OSKEL_DPKG_SHLIBDEPS)
if(OSKEL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

# Binaries go into the packages stripped.
set(CPACK_STRIP_FILES ON)

# Each package's documentation directory holds Debian's changelog and, once
# the sources carry a licence file, the copyright file. They belong to the
# packages only: a full cmake --install leaves them out.
set(OSKEL_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(OSKEL_DEB_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.Debian.in ${OSKEL_DEB_CHANGELOG} @ONLY)
if(OSKEL_GZIP)
  add_custom_command(OUTPUT ${OSKEL_DEB_CHANGELOG}.gz
    COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2\"" ${OSKEL_GZIP} ${OSKEL_DEB_CHANGELOG} ${OSKEL_DEB_CHANGELOG}.gz
    DEPENDS ${OSKEL_DEB_CHANGELOG}
    VERBATIM)
  add_custom_target(oskel_deb_changelog ALL DEPENDS ${OSKEL_DEB_CHANGELOG}.gz)
  string(APPEND OSKEL_DEB_CHANGELOG .gz)
endif()
set(OSKEL_DEB_PACKAGES ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} ${CPACK_DEBIAN_DEV_PACKAGE_NAME})
foreach(component package IN ZIP_LISTS CPACK_COMPONENTS_ALL OSKEL_DEB_PACKAGES)
  install(FILES ${OSKEL_DEB_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(OSKEL_LICENSE_FILE)
    install(FILES ${OSKEL_LICENSE_FILE} RENAME copyright
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

include(CPack)
