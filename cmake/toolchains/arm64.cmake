# Debian's arm64 architecture, built with its cross compilers.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(OSKEL_CROSS_TRIPLET aarch64-linux-gnu)
set(OSKEL_CROSS_MULTIARCH aarch64-linux-gnu)
set(OSKEL_CROSS_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
