# Where the installed files go; read by the install rules and by the tests
# that check an install.

set(OSKEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/oskel)
set(OSKEL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(OSKEL_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The headers a host program needs; the other headers in include/oskel are
# C++ internals of the library and stay in the source tree.
set(OSKEL_HOST_HEADER_NAMES oskel.h modestate.h oskel-cryptor.h keygen.h userfile.h)

# The manual page is installed compressed, as Debian and man-db expect,
# when gzip is there.
find_program(OSKEL_GZIP gzip)
mark_as_advanced(OSKEL_GZIP)
if(OSKEL_GZIP)
  set(OSKEL_MAN_NAME oskel-cryptor.1.gz)
else()
  set(OSKEL_MAN_NAME oskel-cryptor.1)
endif()

# Debian's files in each package's documentation directory: the changelog,
# and the copyright file when the sources carry a licence file.
set(OSKEL_LICENSE_FILE)
foreach(name IN ITEMS LICENSE LICENSE.txt LICENSE.md COPYING)
  if(NOT OSKEL_LICENSE_FILE AND EXISTS ${PROJECT_SOURCE_DIR}/${name})
    set(OSKEL_LICENSE_FILE ${PROJECT_SOURCE_DIR}/${name})
  endif()
endforeach()
if(OSKEL_GZIP)
  set(OSKEL_DEB_DOC_NAMES changelog.Debian.gz)
else()
  set(OSKEL_DEB_DOC_NAMES changelog.Debian)
endif()
if(OSKEL_LICENSE_FILE)
  list(APPEND OSKEL_DEB_DOC_NAMES copyright)
endif()
