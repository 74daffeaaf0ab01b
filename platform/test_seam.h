// The test seam of the platform layer: what the card model, the tools and
// the tests may do to a backend beyond the platform's own calls (start the
// tick where they like, capture the debugger output, make an allocation
// fail, offer in-process modules to the loader, map a modelled register
// window, hold a thread at a pause point). Both backends implement all of it, so the same tests run on the
// host and on the Win32 backend. The driver core never includes this file.
// The tick's settings and the pause points are built only into the platform
// library the test programs link (BTCARD_TEST_SEAMS); the driver as it
// ships, and the btcard program, have neither.
//
// The hooks keep the namespace they were first written in, plat::host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "platform/types.h"

namespace plat {
namespace host {

#ifdef BTCARD_TEST_SEAMS
// ---- Tick count (the test programs' platform library only). ----
// Makes GetTickCount() return `value` now and count on from there, so that a
// test can start the counter just below 2^32. The environment variable
// BTCARD_TICK_START (decimal or 0x hex) sets it at process start;
// BTCARD_TICK_STEP makes the count advance in steps of that many
// milliseconds (the platform's tick on a desktop moves in steps of about
// 16 ms). Without the seams the tick is the backend's clock.
void SetTickCount(uint32_t value);
#endif

// ---- Debugger output. ----
// Every OutputDebugString goes to the sink exactly as sent. The default sink
// (an empty function restores it) is the backend's own: standard error as
// UTF-8 on the host, the platform's debugger output on Win32.
using DebugSink = std::function<void(const std::u16string& text)>;
void SetDebugSink(DebugSink sink);

// ---- In-process modules for LoadLibrary and GetProcAddress. ----
// Registers a module under a name (matched case-insensitively). attach, when
// given, runs with DLL_PROCESS_ATTACH at the first load and may refuse it.
// A name registered again replaces the earlier module: handles already
// given out keep the module they loaded, and the next LoadLibrary of the name
// loads the new module (running its attach entry). LoadLibrary looks at
// these before the platform's own libraries (Win32).
void RegisterModule(const std::u16string& name, const ExportEntry* exports, size_t exportCount, DllMainProc attach);
void UnregisterModule(const std::u16string& name);

// ---- Fault injection for the driver's failure paths. ----
// The next `skip` calls succeed, the one after fails (returns null); a
// negative value switches the failure off. One countdown per kind.
void FailLocalAllocAfter(int skip);
void FailCreateEventAfter(int skip);
void FailCreateThreadAfter(int skip);

// ---- Register window hooks. ----
// ReadRegisterUchar and WriteRegisterUchar on an address inside a region
// registered here call its handler instead of touching memory. A run of
// accesses (ReadRegisterBufferUchar, WriteRegisterBufferUchar) that lies
// wholly in the region goes to readRun or writeRun when the region has
// them, in one call with the run's bytes in order; otherwise it is served
// byte by byte.
struct RegisterRegion {
    std::function<uint8_t(uint32_t offset)> read;
    std::function<void(uint32_t offset, uint8_t value)> write;
    std::function<void(uint32_t offset, uint8_t* values, uint32_t count)> readRun;
    std::function<void(uint32_t offset, const uint8_t* values, uint32_t count)> writeRun;
};
// Reserves `size` bytes of address space that are not readable or writable
// (a stray plain access crashes), registers the handlers for it and returns
// its base address.
volatile uint8_t* MapRegisterRegion(size_t size, RegisterRegion region);
void UnmapRegisterRegion(volatile uint8_t* base);

// ---- Pages for a caller's buffer that the driver must refuse. ----
// Whole pages of the test's own, readable and writable at first, whose
// access a test then narrows (the platform's pages are 4096 bytes).
enum class PageAccess { None, ReadOnly, ReadWrite };
constexpr size_t kTestPageSize = 4096;
// Null when the pages cannot be had.
uint8_t* AllocateTestPages(size_t count);
void ProtectTestPages(uint8_t* first, size_t count, PageAccess access);
void FreeTestPages(uint8_t* base, size_t count);

#ifdef BTCARD_TEST_SEAMS
// ---- Pause points (platform.h; the test programs' platform library only). ----
// The next thread that passes `point` is held there until the point is
// released; threads after it pass freely. Releasing lets a held thread go
// and disarms the point (it is harmless when nothing was held).
void HoldAtPausePoint(PausePoint point);
// True once a thread is held at `point`; false after `milliseconds`.
bool AwaitHeldAtPausePoint(PausePoint point, uint32_t milliseconds);
void ReleasePausePoint(PausePoint point);
#endif

// ---- Introspection for tests. ----
// The device priority (0 time critical to 7 idle) of a thread, by thread id,
// as SetThreadPriority last set it; THREAD_PRIORITY_ERROR_RETURN for an id
// the backend does not know.
int ThreadPriorityOf(uint32_t threadId);
// The number of threads blocked in a wait on `object` (an event or a thread
// handle) at this moment; 0 for a handle that is not open. Lets a test know
// that a waiter has arrived before it signals. (The Win32 backend counts a
// thread from just before it enters the platform's wait, and only in the
// test programs' platform library: the count costs each wait a lock.)
size_t WaitingThreadsOn(Handle object);

}  // namespace host
}  // namespace plat
