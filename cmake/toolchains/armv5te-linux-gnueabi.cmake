# ARMv5TE Linux (soft float, EABI) with Debian's arm-linux-gnueabi compilers,
# run under qemu-arm.
#
# The device is a 32-bit ARM: pointers and long are 32 bits, plain char is
# unsigned (the ABI's default, not forced here), and unaligned accesses are
# not to be relied on. ctest runs each test program through qemu-arm with the
# cross C library's root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv5te)

set(BTCARD_ARM_TRIPLE arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${BTCARD_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BTCARD_ARM_TRIPLE}-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv5te -marm")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -marm")

set(BTCARD_ARM_SYSROOT /usr/${BTCARD_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${BTCARD_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${BTCARD_ARM_SYSROOT})

# ARMv5 has no 64-bit atomic instructions: such atomics are calls into
# libatomic, linked after everything else.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")
