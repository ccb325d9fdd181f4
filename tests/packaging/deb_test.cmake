# Builds the Debian packages with dpkg-buildpackage from a copy of the
# sources (the tree itself stays clean, and the results land beside the
# copy), checks where each package puts its files, and lints the results:
# lintian --pedantic with information tags must print nothing at all, and
# hardening-check, where installed, must find PIE, the stack protector,
# FORTIFY, full RELRO and BIND_NOW in the packaged program.

cmake_minimum_required(VERSION 3.17)

foreach(tool dpkg-buildpackage dpkg-deb dpkg-architecture dh)
  string(MAKE_C_IDENTIFIER ${tool} var)
  find_program(${var} ${tool})
  if(NOT ${var})
    message("${SKIP_MARKER} ${tool} is not installed (Debian packages dpkg-dev and debhelper)")
    return()
  endif()
endforeach()
find_program(GIT git)
find_program(LINTIAN lintian)
find_program(HARDENING_CHECK hardening-check)

set(work ${WORK_ROOT}/deb)
set(copy ${work}/oskel-cryptor-${VERSION})
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${copy})

# The copy: the files git knows of (committed or not, but not ignored), or
# without git everything but build directories.
if(GIT AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(
    COMMAND ${GIT} -C ${SOURCE_DIR} ls-files -z --cached --others --exclude-standard
    COMMAND tar -C ${SOURCE_DIR} --null --ignore-failed-read -T - -cf -
    COMMAND tar -C ${copy} -xf -
    RESULT_VARIABLE rc ERROR_VARIABLE err)
else()
  file(GLOB entries RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
  list(FILTER entries EXCLUDE REGEX "^(build|obj-|\\.git)")
  foreach(entry IN LISTS entries)
    file(COPY ${SOURCE_DIR}/${entry} DESTINATION ${copy})
  endforeach()
  set(rc 0)
endif()
if(NOT rc EQUAL 0 OR NOT EXISTS ${copy}/debian/rules)
  message(FATAL_ERROR "copying the sources failed: ${err}")
endif()

# With OSKEL_DEB_CHECK=1 the package build runs the suite too, but for the
# packaging tests (as a Debian build does); by default it only builds, since
# the suite runs here anyway.
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
if(DEFINED ENV{OSKEL_JOBS})
  set(jobs $ENV{OSKEL_JOBS})
elseif(cores GREATER 4)
  set(jobs 4)
else()
  set(jobs ${cores})
endif()
set(options parallel=${jobs})
set(profiles)
if(NOT "$ENV{OSKEL_DEB_CHECK}" STREQUAL "1")
  list(APPEND options nocheck)
  set(profiles -Pnocheck)
endif()
list(JOIN options " " options)
set(ENV{DEB_BUILD_OPTIONS} "${options}")
unset(ENV{MAKEFLAGS})
unset(ENV{CMAKE_BUILD_PARALLEL_LEVEL})
unset(ENV{CTEST_PARALLEL_LEVEL})
execute_process(COMMAND ${dpkg_buildpackage} -us -uc -b ${profiles}
  WORKING_DIRECTORY ${copy}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  # The build's own output may hold the skip marker (a test's command line
  # gives it), which would have ctest report this failure as a skip.
  string(REPLACE "${SKIP_MARKER}" "(skip marker)" out "${out}")
  string(REPLACE "${SKIP_MARKER}" "(skip marker)" err "${err}")
  message(FATAL_ERROR "dpkg-buildpackage failed (${rc}):\n${out}\n${err}")
endif()

execute_process(COMMAND ${dpkg_architecture} -qDEB_HOST_ARCH OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${dpkg_architecture} -qDEB_HOST_MULTIARCH OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(lib usr/lib/${multiarch})

# Each package holds these files (among the directories), and its
# copyright file. The documentation pages keep the README's relative paths
# to them; a page may be compressed (name.md.gz).
set(oskel-cryptor_doc usr/share/doc/oskel-cryptor)
set(oskel-cryptor_files
  usr/bin/oskel-cryptor
  usr/share/man/man1/oskel-cryptor.1.gz
  usr/share/bash-completion/completions/oskel-cryptor
  usr/share/zsh/vendor-completions/_oskel-cryptor
  usr/share/fish/vendor_completions.d/oskel-cryptor.fish
  ${oskel-cryptor_doc}/README.md
  ${oskel-cryptor_doc}/docs/files.md
  ${oskel-cryptor_doc}/docs/install.md
  ${oskel-cryptor_doc}/docs/performance.md
  ${oskel-cryptor_doc}/docs/testing.md)
set(liboskel1_files ${lib}/liboskel.so.1 ${lib}/liboskel.so.${VERSION})
set(liboskel-dev_files
  ${lib}/liboskel.so ${lib}/liboskel.a ${lib}/pkgconfig/oskel.pc
  ${lib}/cmake/oskel/oskel-config.cmake ${lib}/cmake/oskel/oskel-targets.cmake
  usr/include/oskel/oskel.h usr/share/doc/liboskel-dev/examples/host.c
  usr/share/doc/liboskel-dev/embedding.md)
# Each documentation page is in one package alone: the others hold none of
# these.
set(user_pages README.md files.md install.md performance.md testing.md)
set(oskel-cryptor_absent embedding.md)
set(liboskel1_absent ${user_pages} embedding.md)
set(liboskel-dev_absent ${user_pages})
foreach(package oskel-cryptor liboskel1 liboskel-dev)
  set(deb ${work}/${package}_${VERSION}_${arch}.deb)
  if(NOT EXISTS ${deb})
    message(FATAL_ERROR "dpkg-buildpackage made no ${package}_${VERSION}_${arch}.deb")
  endif()
  execute_process(COMMAND ${dpkg_deb} -c ${deb} OUTPUT_VARIABLE listing)
  foreach(file IN LISTS ${package}_files ITEMS usr/share/doc/${package}/copyright)
    string(FIND "${listing}" " ./${file}" at)
    if(at EQUAL -1 AND NOT listing MATCHES " \\./${file} -> ")
      message(FATAL_ERROR "${package} holds no ${file}:\n${listing}")
    endif()
  endforeach()
  foreach(page IN LISTS ${package}_absent)
    if(listing MATCHES "/${page}(\\.gz)?\n")
      message(FATAL_ERROR "${package} holds ${page}, which belongs to another package:\n${listing}")
    endif()
  endforeach()
  # The copyright file is machine-readable.
  execute_process(COMMAND ${dpkg_deb} --fsys-tarfile ${deb}
    COMMAND tar -xOf - ./usr/share/doc/${package}/copyright
    OUTPUT_VARIABLE copyright)
  if(NOT copyright MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     OR NOT copyright MATCHES "\nLicense: Expat\n")
    message(FATAL_ERROR "${package}: the copyright file is not the DEP-5 Expat one:\n${copyright}")
  endif()
endforeach()

if(LINTIAN)
  file(GLOB changes ${work}/*.changes)
  # An older lintian (bookworm's) knows Standards-Version only up to the
  # one of its own release, and says no more than that it is older.
  execute_process(COMMAND ${LINTIAN} --pedantic --info --fail-on warning
    --suppress-tags newer-standards-version ${changes}
    WORKING_DIRECTORY ${work} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "lintian reports (${rc}):\n${out}${err}")
  endif()
  message("lintian --pedantic --info: no tags")
else()
  message("lintian is not installed (Debian package lintian): the packages were not linted")
endif()

if(HARDENING_CHECK)
  file(MAKE_DIRECTORY ${work}/root)
  execute_process(COMMAND ${dpkg_deb} -x ${work}/oskel-cryptor_${VERSION}_${arch}.deb ${work}/root)
  # Debian 12's C start files carry no control-flow protection notes, so no
  # program linked with them can show it: that line is reported, not judged.
  execute_process(COMMAND ${HARDENING_CHECK} --nocfprotection ${work}/root/usr/bin/oskel-cryptor
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  foreach(feature IN ITEMS "Position Independent Executable" "Stack protected"
      "Fortify Source functions" "Read-only relocations" "Immediate binding")
    if(NOT out MATCHES "\n ${feature}: yes")
      set(rc "${feature} missing")
    endif()
  endforeach()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "hardening-check (${rc}):\n${out}${err}")
  endif()
  message("${out}")
else()
  message("hardening-check is not installed (Debian package devscripts): the program's hardening was not checked")
endif()
