# What the two ARM toolchains (the ARMv5TE tree that runs the suites under
# qemu-arm, and the ARMv4 build of the core alone) share: Debian's
# arm-linux-gnueabi compilers (soft float, EABI) and the cross C library's
# root. Each sets CMAKE_SYSTEM_PROCESSOR and BTCARD_ARM_FLAGS before
# including this.
set(CMAKE_SYSTEM_NAME Linux)

set(BTCARD_ARM_TRIPLE arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${BTCARD_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BTCARD_ARM_TRIPLE}-g++)
set(CMAKE_C_FLAGS_INIT "${BTCARD_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${BTCARD_ARM_FLAGS}")

set(BTCARD_ARM_SYSROOT /usr/${BTCARD_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${BTCARD_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
