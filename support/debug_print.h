// Diagnostic text on the platform's debugger output.
#pragma once

#include <cstdint>

// Bit 0 set: the driver prints its diagnostic messages; clear: it prints
// none. The other bits mean nothing. A build-time setting: nothing changes it
// while the driver runs.
extern uint32_t debugMask;

// The test every caller makes before it calls DebugPrint, so that with the
// bit clear no message is even formatted.
inline bool DebugOutputOn() { return (debugMask & 1u) != 0; }

// Formats one message (printf notation, at most 511 characters; a longer one
// is cut to its first 511) and sends it to the debugger output exactly as
// formatted, without a line end. Returns the number of characters sent, or 0
// when formatting fails (then nothing is sent). Keeps no state; any thread
// may call it. It does not look at debugMask itself.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
int DebugPrint(const char* format, ...);
