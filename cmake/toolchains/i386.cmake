# Debian's i386 architecture, built with its cross compilers.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(OSKEL_CROSS_TRIPLET i686-linux-gnu)
set(OSKEL_CROSS_MULTIARCH i386-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
