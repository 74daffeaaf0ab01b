// Hooks of the host (POSIX) backend for the card model, the tools and the
// tests. The driver core never includes this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/types.h"

namespace plat {
namespace host {

// ---- Tick count. ----
// Makes GetTickCount() return `value` now and count on from there, so that a
// test can start the counter just below 2^32. The environment variable
// BTCARD_TICK_START (decimal or 0x hex) sets it at process start.
void SetTickCount(uint32_t value);

// ---- Debugger output. ----
// Every OutputDebugString goes to the sink exactly as sent. The default sink
// (an empty function restores it) writes the text as UTF-8 to standard error.
using DebugSink = std::function<void(const std::u16string& text)>;
void SetDebugSink(DebugSink sink);

// ---- In-process modules for LoadLibrary and GetProcAddress. ----
// Registers a module under a name (matched case-insensitively). attach, when
// given, runs with DLL_PROCESS_ATTACH at the first load and may refuse it.
// A name registered again replaces the earlier module: handles already
// given out keep the module they loaded, and the next LoadLibrary of the name
// loads the new one (running its attach entry).
void RegisterModule(const std::u16string& name, const ExportEntry* exports, size_t exportCount,
                    DllMainProc attach);
void UnregisterModule(const std::u16string& name);

// ---- Fault injection for the driver's failure paths. ----
// The next `skip` calls succeed, the one after fails (returns null); a
// negative value switches the failure off. One countdown per kind.
void FailLocalAllocAfter(int skip);
void FailCreateEventAfter(int skip);
void FailCreateThreadAfter(int skip);

// ---- Register window hooks. ----
// ReadRegisterUchar and WriteRegisterUchar on an address inside a region
// registered here call its handler instead of touching memory.
struct RegisterRegion {
    std::function<uint8_t(uint32_t offset)> read;
    std::function<void(uint32_t offset, uint8_t value)> write;
};
// Reserves `size` bytes of address space that are not readable or writable
// (a stray plain access crashes), registers the handlers for it and returns
// its base address.
volatile uint8_t* MapRegisterRegion(size_t size, RegisterRegion region);
void UnmapRegisterRegion(volatile uint8_t* base);

// ---- Introspection for tests. ----
// The priority last set for a thread by SetThreadPriority, by thread id.
int ThreadPriorityOf(uint32_t threadId);
// The number of threads blocked in a wait on `object` (an event or a thread
// handle) at this moment; 0 for a handle that is not open. Lets a test know
// that a waiter has arrived before it signals.
size_t WaitingThreadsOn(Handle object);
// The kernel handles (events and threads) open in the process now, for a
// soak that must hold them flat.
size_t OpenHandleCount();

// ---- Pause points (platform.h). ----
// The next thread that passes `point` is held there until the point is
// released; threads after it pass freely. Releasing lets a held thread go
// and disarms the point (it is harmless when nothing was held).
void HoldAtPausePoint(PausePoint point);
// True once a thread is held at `point`; false after `milliseconds`.
bool AwaitHeldAtPausePoint(PausePoint point, uint32_t milliseconds);
void ReleasePausePoint(PausePoint point);

// ---- Real-time scheduling. ----
// Empty when the process may run its time-critical threads SCHED_FIFO;
// otherwise why not (a refusal already met, or the kernel's answer to a try
// on the calling thread, which is left as it was).
std::string RealTimeRefusal();
// Prints one line on standard error, "<program>: <why>; ...", when
// real-time scheduling is refused; returns whether it did.
bool WarnIfRealTimeRefused(const char* program);
// Makes a std::mutex that no thread has used yet lend a waiter's priority to
// its holder (PTHREAD_PRIO_INHERIT), for locks that a real-time thread
// shares with ordinary ones. Does nothing where the backend cannot.
void MakePriorityInheriting(std::mutex& fresh);

}  // namespace host
}  // namespace plat
