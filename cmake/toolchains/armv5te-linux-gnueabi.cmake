# ARMv5TE Linux (soft float, EABI) with Debian's arm-linux-gnueabi compilers,
# run under qemu-arm.
#
# The device is a 32-bit ARMv5 (an ARM926-class core): pointers and long are
# 32 bits, plain char is unsigned (the ABI's default, not forced here), and
# unaligned accesses are not to be relied on. ctest runs each test program
# through qemu-arm with the cross C library's root (scripts/qemu-arm-run.sh),
# by default on an emulated ARM926 (ARMv5TEJ), so that an instruction of a
# later architecture (a dmb, ldrex) traps instead of running; QEMU_CPU
# names another model (pxa270, the XScale of many devices).
#
# qemu itself does not fault on an unaligned load or store, so the tree is
# built with UBSan's alignment check, trapping on the first misaligned access
# (no runtime library needed): a record placed at an address its alignment
# does not allow ends the test program.
set(CMAKE_SYSTEM_PROCESSOR armv5te)
set(BTCARD_ARM_FLAGS "-march=armv5te -marm -fsanitize=alignment -fsanitize-undefined-trap-on-error")
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-gnueabi-common.cmake)
# The tests that check the device's ABI (unsigned char, 32-bit pointers, the
# records' 32-bit offsets) are built in this tree.
set(BTCARD_DEVICE_ABI ON)

# Header-only packages are the same for every architecture: taken from the
# build machine (the btcard program's command line, CLI11).
set(CLI11_DIR /usr/share/cmake/CLI11 CACHE PATH "CLI11's package (header only)")

# The CPU model is chosen when a program runs: QEMU_CPU, else the ARM926.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../../scripts/qemu-arm-run.sh;${BTCARD_ARM_SYSROOT}")

# ARMv5 has no 64-bit atomic instructions: such atomics are calls into
# libatomic, linked after everything else.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")
