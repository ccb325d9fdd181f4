# Where the installed files go, under the prefix; read by the install rules
# and by the tests that check an install.

set(OSKEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/oskel
  CACHE STRING "Where the CMake package goes, under the prefix")
set(OSKEL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  CACHE STRING "Where oskel.pc goes, under the prefix")
set(OSKEL_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  CACHE STRING "Where the bash completion goes, under the prefix")
set(OSKEL_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions
  CACHE STRING "Where the zsh completion goes, under the prefix")
set(OSKEL_FISH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
  CACHE STRING "Where the fish completion goes, under the prefix")
mark_as_advanced(OSKEL_CMAKE_DIR OSKEL_PC_DIR OSKEL_BASH_COMPLETION_DIR
  OSKEL_ZSH_COMPLETION_DIR OSKEL_FISH_COMPLETION_DIR)
