# Debian's armhf architecture, built with its cross compilers.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(OSKEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(OSKEL_CROSS_MULTIARCH arm-linux-gnueabihf)
set(OSKEL_CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
