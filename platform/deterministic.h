// The deterministic backend's seam: runs a scenario on one simulated
// processor in virtual time, every schedule drawn from a seed.
//
// Linked instead of the host backend (platform/deterministic/), every thread
// the code under test creates or is called on is a task of one scheduler:
// only the task that holds the baton runs, the highest ready level runs
// first (0 most urgent, 255 idle; the classic priorities 0-7 are levels
// 248-255), a task made ready above the running one takes the processor at
// once, and critical sections lend a waiter's level to their owner. Every
// platform call, critical section, wake and register access is a scheduling
// point: there the strategy may end the running task's quantum (the next
// ready task of its level runs) or let virtual time pass to the next due
// time-out (as the card's byte times or an interrupt would). The clock moves
// only so: when every task is blocked it jumps to the next due time.
//
// The same seed and strategy give the same run; Run returns a hash of every
// decision and of the register trace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace plat {
namespace det {

enum class Strategy {
    Random,  // at each point, uniformly one of the choices the rules allow
    Pct,     // priorities per task, lowered at a few random steps (PCT)
};

struct RunOptions {
    uint64_t seed = 1;
    Strategy strategy = Strategy::Random;
    // PCT: the bug depth it aims at and the run length it expects (steps).
    uint32_t pctDepth = 3;
    uint64_t pctSteps = 4000;
    // A run longer than this many scheduling points is taken as a livelock.
    uint64_t stepLimit = 50000000;
    // Printed with the seed when the run fails: the command that replays it.
    std::string replay;
    // Record every step (for the rule tests); see Steps().
    bool recordSteps = false;
    // Fail the run at the first data race among the memory accesses of
    // instrumented code (the exploration's copy of the driver core in the
    // plain tree): two accesses of one byte from different tasks, one of
    // them a write, that no lock, event, message, thread start or end or
    // interlocked operation orders.
    bool checkRaces = true;
};

struct RunResult {
    uint64_t hash = 0;       // decisions and register trace
    uint64_t decisions = 0;  // points where the strategy had a choice
    uint64_t steps = 0;      // scheduling points passed
    uint64_t virtualMs = 0;  // virtual time at the end
};

// Runs `root` as the first task (at the normal priority) and returns once
// every task has ended. A deadlock (every task blocked, no time-out due), a
// livelock (stepLimit) or a task that ends holding a critical section stops
// the process with the seed and the replay command on standard error.
RunResult Run(const RunOptions& options, const std::function<void()>& root);

// True on a task of a run in progress.
bool InRun();
// A scheduling point of a model's own (a card that acts, a line that moves).
void SchedulingPoint();
// The running task computes for `micros` of virtual time without a pause: a
// task made ready meanwhile at a more urgent level takes the processor as
// it would (the work goes on when the task runs again), and equals share it
// by quantum. For an application's thread that keeps the processor.
void Compute(uint64_t micros);
// The 256-level priority of a task (CeSetThreadPriority): `thread` may be
// the pseudo-handle. For the tasks that play Card Services' interrupt and
// callback threads.
BOOL SetTaskLevel(Handle thread, int level);
// The level a task runs at now (inheritance included), by thread id; -1 for
// an id the scheduler does not know.
int TaskLevel(uint32_t threadId);
// Virtual milliseconds since the run began.
uint64_t VirtualNow();
// The same in microseconds, the resolution of the card model's clock.
uint64_t VirtualMicros();
// Waits at most `micros` virtual microseconds (UINT64_MAX: no limit) for
// the event `object` (null: a sleep): WAIT_OBJECT_0 or WAIT_TIMEOUT. For
// the card model, whose times are finer than a millisecond.
uint32_t WaitMicros(Handle object, uint64_t micros);
// Gives a range of memory a name for the race check's reports (a record
// the scenario set up), for the rest of the run: an access in it is
// reported as the name and the offset.
void NameMemory(const void* base, size_t size, const std::string& name);
// Holds the rest of the run to a record's lock discipline: a write to the
// range (an interlocked operation that changes it, or a store of
// instrumented code) by a task that does not own `lock` fails the run,
// whatever the schedule. For words the race check takes as synchronisation
// (interlocked ones), whose discipline it cannot see otherwise. `name` and
// `lockName` are for the report.
void GuardMemory(const void* base, size_t size, const std::string& name, CriticalSection* lock,
                 const std::string& lockName);
// The same for a discipline that is no object of the platform's (the
// driver's interrupt exclusion, kept by counters of its own): a write while
// `held` answers false fails the run. `held` is asked on the writing task
// with the scheduler's lock held, so it may only look at memory; it tells
// whether the discipline is held at all, not by whom.
void GuardMemoryByRule(const void* base, size_t size, const std::string& name, std::function<bool()> held,
                       const std::string& ruleName);

// One scheduling point of a recorded run: who ran, at what level, and the
// most urgent level among the other ready tasks (256 when none).
struct Step {
    uint32_t task;
    int level;
    int bestOtherReady;
};
// The steps of the last run made with recordSteps.
std::vector<Step> Steps();

// Stops the process with `what`, the seed and the replay command, as a
// failed run does (for a scenario's own invariants).
[[noreturn]] void FailRun(const std::string& what);

}  // namespace det
}  // namespace plat
