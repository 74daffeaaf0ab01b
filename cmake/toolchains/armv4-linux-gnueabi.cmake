# The driver core alone for ARMv4 in ARM state (StrongARM: no Thumb, no
# ARMv5 instructions), with Debian's arm-linux-gnueabi compilers.
#
# Many devices of the platform carry a StrongARM, which traps on every
# instruction that ARMv4 does not have (bx, blx, clz, ldrd and strd, the
# exclusive loads and stores, barriers, pld, the ARMv5TE DSP multiplies).
# Debian's armel user land is ARMv5TE, so nothing built here can run under
# an ARMv4 CPU model: the tree builds the core's libraries (driver/,
# engine/, serial/, support/ against the platform interface, no backend) and
# its tests are the disassembly check (cmake/checks/core_instruction_set.cmake)
# and the atomic check, a compile and an objdump, no program run.
set(CMAKE_SYSTEM_PROCESSOR armv4)
set(BTCARD_ARM_FLAGS "-march=armv4 -marm")
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-gnueabi-common.cmake)
set(CMAKE_OBJDUMP ${BTCARD_ARM_TRIPLE}-objdump)
# The core's libraries only; with no program to link, no emulator is needed.
set(BTCARD_CORE_ONLY ON)
