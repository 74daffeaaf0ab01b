#!/bin/sh
# Runs a program of the ARMv5TE tree under qemu-arm, with the cross C
# library's root, on the CPU model that QEMU_CPU names: by default an ARM926
# (ARMv5TEJ), so that an instruction of a later architecture traps as on the
# device; QEMU_CPU=pxa270 runs the XScale of many devices of the platform.
#
#   qemu-arm-run.sh SYSROOT PROGRAM [ARGUMENTS...]
sysroot="$1"
shift
exec qemu-arm -cpu "${QEMU_CPU:-arm926}" -L "$sysroot" "$@"
