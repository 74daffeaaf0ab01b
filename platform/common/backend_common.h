// What both backends share: the test seam's state (fault countdowns, the
// tick's offset and step, the debugger-output sink), the table of
// in-process modules that LoadLibrary looks at before anything else, the
// register window's calls and the argument checks of the calls every
// backend (the deterministic one too) takes. Not
// part of the platform interface; only platform/*/ include it.
//
// Lock order: the in-process loader lock is outermost (an attach entry runs
// under it and may call anything); the sink's lock is a leaf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/types.h"

namespace plat {
namespace common {

// ---- Fault injection (platform/test_seam.h arms the countdowns). ----
enum class FaultKind { LocalAlloc, CreateEvent, CreateThread };
// True when this call of `kind` is the one to fail.
bool InjectFault(FaultKind kind);

// ---- The tick. ----
// The backend's own millisecond clock, unsigned 32-bit (defined by each
// backend). GetTickCount is that clock; with the test seams, plus the seam's
// offset, in steps of the seam's tick step (BTCARD_TICK_STEP, 1 ms by
// default).
uint32_t ClockMilliseconds();

// ---- Debugger output. ----
// Gives the message to the sink a test installed; false when there is none.
bool SendToDebugSink(const std::u16string& text);

// ---- In-process modules (registered through the test seam). ----
// Each backend gives module handles its own way: values no other handle of
// the process takes.
uintptr_t NewModuleHandleValue();
// Each returns false, changing nothing, when the name or the handle is not
// an in-process module's; the caller then asks the backend's own loader.
bool LoadInProcessModule(const WChar* fileName, Handle* module);
bool InProcessProcAddress(Handle module, const WChar* procName, void** function);
// A function name in the exports' narrow spelling; false when it has a
// character beyond ASCII (no export has).
bool NarrowProcName(const WChar* procName, std::string* narrow);
bool FreeInProcessModule(Handle module, BOOL* result);
void RegisterInProcessModule(const std::u16string& name, const ExportEntry* exports, size_t exportCount,
                             DllMainProc attach);
void UnregisterInProcessModule(const std::u16string& name);

// ---- The register window (platform/common/register_window.cpp). ----
// Each backend's own: serves an access that a region it sees holds (a read
// stores the byte into `*value`, a write takes it from there); false when
// none does, and the access is a plain one.
bool ServeRegisterAccess(volatile uint8_t* address, bool isWrite, uint8_t* value);
// Each backend's own: reserves `size` bytes of address space with no access
// (a stray plain access faults at once), for good; null when it cannot.
void* ReserveNoAccess(size_t size);

// ---- Argument checks. ----
// CreateThread's: false, with the thread's last error set, when the thread
// is not to be created (no start routine, or the seam's injected failure).
bool ThreadMayBeCreated(ThreadProc start);
// MsgWaitForMultipleObjectsEx's: false, with ERROR_INVALID_PARAMETER set,
// for too many handles, no list, or a flag other than MWMO_INPUTAVAILABLE
// (waiting for all handles and alertable waits are refused).
bool MessageWaitArgumentsValid(uint32_t count, const Handle* handles, uint32_t flags);
constexpr uint32_t kWaitFlagInputAvailable = 0x0004;  // MWMO_INPUTAVAILABLE

}  // namespace common
}  // namespace plat
