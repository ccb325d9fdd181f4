# What the cross builds share: Debian's cross compilers for the triplet the
# architecture's file sets, and the libraries of that architecture where
# multiarch installs them (libgtest-dev:ARCH) or the cross C library beside
# the compilers. Programs are the build machine's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${OSKEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${OSKEL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${OSKEL_CROSS_MULTIARCH})
set(CMAKE_FIND_ROOT_PATH /usr/${OSKEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The programs the tests start are the target's: where the build machine
# cannot run them itself, qemu's user mode does. Where the target's C
# library is installed by multiarch (libc6:ARCH), they load it, loader and
# library of one package; else the cross C library beside the compilers is
# qemu's prefix. (With that prefix and libc6:ARCH installed, its older
# loader would take the newer multiarch library through the build
# machine's loader cache, and hang.) An i386 program runs on an amd64
# kernel as it is.
if(OSKEL_CROSS_QEMU)
  find_program(OSKEL_CROSS_QEMU_PATH NAMES qemu-${OSKEL_CROSS_QEMU}-static qemu-${OSKEL_CROSS_QEMU})
  if(OSKEL_CROSS_QEMU_PATH)
    if(EXISTS /lib/${OSKEL_CROSS_MULTIARCH}/libc.so.6 OR EXISTS /usr/lib/${OSKEL_CROSS_MULTIARCH}/libc.so.6)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${OSKEL_CROSS_QEMU_PATH})
    else()
      set(CMAKE_CROSSCOMPILING_EMULATOR ${OSKEL_CROSS_QEMU_PATH} -L /usr/${OSKEL_CROSS_TRIPLET})
    endif()
  endif()
endif()
