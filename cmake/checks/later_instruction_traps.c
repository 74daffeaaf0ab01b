/* Succeeds when an instruction of a later ARM architecture than the device's
 * (an ARMv7 dmb) traps, as it does on the device's ARMv5 core: the check that
 * the ARM tree's emulator runs an ARM926 and not a newer default CPU. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static void Trapped(int signal_number) {
    (void)signal_number;
    _Exit(0);
}

int main(void) {
    signal(SIGILL, Trapped);
    __asm__ volatile(".inst 0xf57ff05f" ::: "memory"); /* dmb sy */
    fputs("an ARMv7 instruction ran: the emulated CPU is newer than the device's\n", stderr);
    return 1;
}
