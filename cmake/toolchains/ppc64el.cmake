# Debian's ppc64el architecture, built with its cross compilers.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(OSKEL_CROSS_TRIPLET powerpc64le-linux-gnu)
set(OSKEL_CROSS_MULTIARCH powerpc64le-linux-gnu)
set(OSKEL_CROSS_QEMU ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
