# Debian's s390x architecture, built with its cross compilers.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(OSKEL_CROSS_TRIPLET s390x-linux-gnu)
set(OSKEL_CROSS_MULTIARCH s390x-linux-gnu)
set(OSKEL_CROSS_QEMU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
