// Hooks of the host (POSIX) backend for the card model, the tools and the
// tests: the test seam, which both backends offer (platform/test_seam.h),
// what only the host can count, and the host's real-time scheduling (of
// which the Win32 backend has MakePriorityInheriting only, as a no-op), and
// a thread's own run time. The driver core never includes this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/test_seam.h"

namespace plat {
namespace host {

// ---- Introspection for tests. ----
// The kernel handles (events and threads) open in the process now, for a
// soak that must hold them flat.
size_t OpenHandleCount();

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

// ---- A thread's own account of its time. ----
// The calling thread's processor time so far and its context switches
// (voluntary: it blocked; involuntary: the kernel preempted it). A stretch
// of wall time with little processor time and no switch at all is time the
// thread's processor did not run (the host held the virtual processor).
// known is false where the backend cannot tell.
struct ThreadTimes {
    bool known = false;
    uint64_t cpuNanoseconds = 0;
    uint64_t voluntarySwitches = 0;
    uint64_t involuntarySwitches = 0;
};
ThreadTimes CurrentThreadTimes();

// ---- Another thread's account at the scheduler. ----
// The kernel's id of the calling thread (0 where the backend has none).
uint64_t CurrentThreadId();
// Names the calling thread as the kernel shows it (15 characters at most),
// so that a trace of the scheduler tells the model's threads apart.
void NameCurrentThread(const char* name);
// What the scheduler says of a thread of this process now: its run time (up
// to now), its time runnable on a run queue (waits that ended: a wait still
// going on is not in it yet), its switches, its state (R running or
// runnable, S or D blocked) and the processor it is on or last ran on, with
// that processor's steal time (time the host ran something else on it, in
// USER_HZ ticks). known is false where the backend cannot tell.
struct SchedulerView {
    bool known = false;
    uint64_t runNanoseconds = 0;
    uint64_t queuedNanoseconds = 0;
    uint64_t voluntarySwitches = 0;
    uint64_t involuntarySwitches = 0;
    char state = '?';
    int processor = -1;
    uint64_t processorStealTicks = 0;
};
// `full` false: the run time and the run-queue time only (no file that
// takes the process's memory lock is read: cheap enough under a lock).
SchedulerView ThreadSchedulerView(uint64_t threadId, bool full = true);

}  // namespace host
}  // namespace plat
