// The scheduler of the deterministic backend: one processor, one baton.
//
// The rules are the platform's: the most urgent ready level runs; a task
// made ready above the running one takes the processor at once (it goes to
// the head of its level when it is later outranked again, as a preempted
// thread does); equals share the processor by quantum, which the strategy
// may end at any scheduling point (the quantum is time, and any instruction
// may be the one at which it runs out). Time passes only when the strategy
// lets it at a point (the running task took that long) or when every task
// is blocked; either way the clock jumps to the next due time-out. Besides,
// every scheduling point costs the running task a few microseconds, so that
// a loop that polls the clock sees it move and a quantum does run out.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/common/backend_common.h"
#include "platform/constants.h"
#include "platform/deterministic/kernel.h"

namespace plat {
namespace det {
namespace {

thread_local Task* tlsTask = nullptr;

constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

const char* StrategyName(Strategy strategy) { return strategy == Strategy::Pct ? "pct" : "random"; }

// The most urgent ready task; among one level the earliest in round-robin
// order (or, under PCT, the one of highest rank).
Task* NextReady(Kernel& k) {
    Task* best = nullptr;
    for (const auto& owned : k.tasks) {
        Task* task = owned.get();
        if (task->state != TaskState::Ready) continue;
        if (best == nullptr || task->level < best->level) {
            best = task;
        } else if (task->level == best->level) {
            const bool first = k.options.strategy == Strategy::Pct ? task->pctRank > best->pctRank
                                                                   : task->order < best->order;
            if (first) best = task;
        }
    }
    return best;
}

uint64_t NextDue(const Kernel& k) {
    uint64_t due = kNever;
    for (const auto& task : k.tasks) {
        if (task->state == TaskState::Blocked && task->wakeAt < due) due = task->wakeAt;
    }
    return due;
}

// Ends the waits whose time has come (in creation order).
void WakeDue(Kernel& k) {
    for (const auto& owned : k.tasks) {
        Task* task = owned.get();
        if (task->state != TaskState::Blocked || task->wakeAt > k.now) continue;
        Unlink(task);
        task->waitResult = -1;  // timed out
        MakeReady(task);
    }
}

// Moves the clock to the next due time and ends the waits due then. False
// when nothing is due ever.
bool AdvanceClock(Kernel& k) {
    const uint64_t due = NextDue(k);
    if (due == kNever) return false;
    if (due > k.now) k.now = due;
    Mix(k.now);
    WakeDue(k);
    return true;
}

bool AllEnded(const Kernel& k) {
    for (const auto& task : k.tasks) {
        if (task->state != TaskState::Ended) return false;
    }
    return true;
}

void Yield(Lock& lock, Task* self) {
    Kernel& k = K();
    self->state = TaskState::Ready;
    self->order = ++k.nextOrder;
    GiveUpProcessor(lock, self);
}

void RecordStep(Kernel& k, Task* self, Task* other) {
    if (!k.options.recordSteps) return;
    k.steps.push_back(Step{self->id, self->level, other != nullptr ? other->level : kLevels});
}

void PctPoint(Lock& lock, Kernel& k, Task* self, uint64_t step) {
    if (!k.strategist.ChangePoint(step)) return;
    ++k.result.decisions;
    self->pctRank = k.strategist.LoweredRank();
    Mix(step);
    Mix(self->id);
    // A change point may also be where time runs on.
    if ((k.strategist.Next() & 1) != 0 && AdvanceClock(k)) {
        PreemptIfOutranked(lock);
        if (self->state != TaskState::Running) return;
    }
    Task* other = NextReady(k);
    if (other != nullptr && other->level == self->level && other->pctRank > self->pctRank) Yield(lock, self);
}

}  // namespace

Kernel& K() {
    static Kernel* kernel = new Kernel;  // lives for the process: parked threads wait on it
    return *kernel;
}

Task* Self() { return K().active ? tlsTask : nullptr; }

void Mix(uint64_t value) {
    Kernel& k = K();
    uint64_t hash = k.result.hash;
    for (int i = 0; i < 8; ++i) {
        hash ^= (value >> (8 * i)) & 0xFF;
        hash *= kFnvPrime;
    }
    k.result.hash = hash;
}

std::string Describe(const Task* task) {
    static const char* const kStates[] = {"ready", "running", "blocked", "ended"};
    char line[160];
    std::snprintf(line, sizeof line, "task %u level %d (base %d) %s%s%s", task->id, task->level, task->baseLevel,
                  kStates[static_cast<int>(task->state)],
                  task->blockedOn != nullptr          ? " on a critical section"
                  : !task->waitingOn.empty()          ? " in a wait"
                  : task->state == TaskState::Blocked ? " asleep"
                                                      : "",
                  task->wakeAt != kNever ? " (timed)" : "");
    return line;
}

void Fail(Lock& lock, const std::string& what) {
    Kernel& k = K();
    std::fprintf(stderr,
                 "deterministic run failed: %s\n  seed %" PRIu64 ", strategy %s, step %" PRIu64
                 ", virtual time %" PRIu64 " us\n",
                 what.c_str(), k.options.seed, StrategyName(k.options.strategy), k.result.steps, k.now);
    for (const auto& task : k.tasks) std::fprintf(stderr, "  %s\n", Describe(task.get()).c_str());
    if (!k.options.replay.empty()) std::fprintf(stderr, "  replay: %s\n", k.options.replay.c_str());
    std::fflush(stderr);
    lock.unlock();
    std::abort();
}

void MakeReady(Task* task) {
    task->state = TaskState::Ready;
    task->order = ++K().nextOrder;
    task->wakeAt = kNever;
}

void RecomputeLevel(Task* task) {
    for (int depth = 0; task != nullptr && depth < 64; ++depth) {
        int level = task->baseLevel;
        for (const SectionObject* section : task->held) {
            for (const Task* waiter : section->waiters) {
                if (waiter->level < level) level = waiter->level;
            }
        }
        if (level == task->level) return;
        task->level = level;
        // The owner of the section this task waits for inherits in turn.
        task = task->blockedOn != nullptr ? task->blockedOn->owner : nullptr;
    }
}

void GiveUpProcessor(Lock& lock, Task* self) {
    Kernel& k = K();
    Task* next = nullptr;
    for (;;) {
        next = NextReady(k);
        if (next != nullptr) break;
        if (AdvanceClock(k)) continue;
        if (AllEnded(k)) {
            k.current = nullptr;
            k.done = true;
            k.finished.notify_all();
            return;
        }
        Fail(lock, "deadlock: every task is blocked and no time-out is due");
    }
    next->state = TaskState::Running;
    if (next != self) {
        Mix(next->id);
        next->quantumStart = k.now - next->quantumUsed;
        next->quantumUsed = 0;
    }
    k.current = next;
    next->baton.notify_one();
    if (self->state == TaskState::Ended) return;
    while (k.current != self) self->baton.wait(lock);
}

void GiveUpQuantum(Lock& lock, Task* self) {
    Kernel& k = K();
    if (k.options.strategy == Strategy::Pct) {
        // Among equals PCT runs the highest rank first, so a task that gives
        // up its quantum goes below every other task, as the round robin
        // puts it last: a task that never blocks cannot keep its equals off
        // the processor for good.
        for (const auto& task : k.tasks) {
            if (task.get() != self) task->pctRank += 1;
        }
        self->pctRank = 0;
    }
    self->state = TaskState::Ready;
    self->order = ++k.nextOrder;
    GiveUpProcessor(lock, self);
}

void PreemptIfOutranked(Lock& lock) {
    Task* self = Self();
    if (self == nullptr || self->state != TaskState::Running) return;
    Kernel& k = K();
    Task* other = NextReady(k);
    if (other == nullptr || other->level >= self->level) return;
    self->state = TaskState::Ready;
    self->order = --k.nextHeadOrder;  // back at the head of its level
    self->quantumUsed = k.now - self->quantumStart;
    GiveUpProcessor(lock, self);
}

namespace {

// One point: its cost, the wakes it brings, then the rules and the strategy.
// A finer point (odds > 1) offers the strategy a choice once in `odds`.
void Decide(Lock& lock, Task* self, uint64_t costUs, uint64_t odds) {
    Kernel& k = K();
    const uint64_t step = ++k.result.steps;
    if (step > k.options.stepLimit) Fail(lock, "livelock: the step limit was reached");
    // The running task's work costs time: a time-out that falls due meanwhile
    // ends now, as an interrupt would arrive.
    k.now += costUs;
    if (NextDue(k) <= k.now) WakeDue(k);
    Task* other = NextReady(k);
    if (other != nullptr && other->level < self->level) {
        PreemptIfOutranked(lock);
        return;
    }
    if (other != nullptr && other->level == self->level && k.now - self->quantumStart >= kQuantumUs) {
        GiveUpQuantum(lock, self);  // the quantum has run out
        return;
    }
    if (k.options.strategy == Strategy::Pct) {
        PctPoint(lock, k, self, step);
        return;
    }
    // Most instructions are not where something happens.
    if (odds > 1 && k.strategist.Next() % odds != 0) return;
    const Choices choices{other != nullptr && other->level == self->level, NextDue(k) != kNever};
    bool decided = false;
    const Choice choice = k.strategist.Decide(choices, step, &decided);
    if (!decided) return;
    ++k.result.decisions;
    Mix(static_cast<uint64_t>(choice));
    if (choice == Choice::Yield) {
        Yield(lock, self);
    } else if (choice == Choice::Advance) {
        AdvanceClock(k);
        PreemptIfOutranked(lock);
    }
}

// Where the task goes on from a point: nothing more urgent is ready.
void PassedPoint(Task* self) { RecordStep(K(), self, NextReady(K())); }

}  // namespace

void Point(Lock& lock) {
    Task* self = Self();
    if (self == nullptr) return;
    Decide(lock, self, kPointCostUs, 1);
    PassedPoint(self);
}

namespace {
// The calling thread is inside a point already (a hook reached again from
// within the kernel's own work).
thread_local bool insidePoint = false;
}  // namespace

void PointOnce(void (*point)()) {
    if (insidePoint) return;
    insidePoint = true;
    point();
    insidePoint = false;
}

void MemoryAccess(uintptr_t address, size_t size, bool write, uintptr_t pc, uintptr_t caller) {
    Task* self = Self();
    if (self == nullptr || insidePoint) return;
    insidePoint = true;
    {
        Lock lock(K().lock);
        if (K().current == self && self->state == TaskState::Running) {
            CheckAccess(lock, self, address, size, write, pc, caller);
            Decide(lock, self, 0, kAccessChoiceOdds);
            PassedPoint(self);
        }
    }
    insidePoint = false;
}

void FinePoint() { FinerPoint(kFinePointCostUs, kFineChoiceOdds); }

void AccessPoint() { FinerPoint(0, kAccessChoiceOdds); }

void FinerPoint(uint64_t costUs, uint64_t odds) {
    Task* self = Self();
    if (self == nullptr) return;
    Lock lock(K().lock);
    if (K().current != self || self->state != TaskState::Running) return;
    Decide(lock, self, costUs, odds);
    PassedPoint(self);
}

// ---- The seam. ----

namespace {

struct RootStart {
    const std::function<void()>* body;
};

uint32_t RootMain(void* argument) {
    (*static_cast<RootStart*>(argument)->body)();
    return 0;
}

}  // namespace

void TaskMain(Task* task) {
    Kernel& k = K();
    {
        Lock lock(k.lock);
        tlsTask = task;
        while (k.current != task) task->baton.wait(lock);
    }
    std::jmp_buf jump;
    task->exitJump = &jump;
    uint32_t code = 0;
    if (setjmp(jump) == 0) {
        code = task->start(task->argument);
    } else {
        code = task->exitCode;
    }
    task->exitJump = nullptr;
    Lock lock(k.lock);
    EndTask(lock, task, code);
    tlsTask = nullptr;
}

RunResult Run(const RunOptions& options, const std::function<void()>& root) {
    Kernel& k = K();
    std::vector<std::unique_ptr<Task>> finished;
    RunResult result;
    {
        Lock lock(k.lock);
        if (k.active) {
            std::fprintf(stderr, "deterministic backend: a run inside a run\n");
            std::abort();
        }
        k.options = options;
        k.strategist.Begin(options);
        k.tasks.clear();
        k.steps.clear();
        k.now = 0;
        k.nextOrder = 0;
        k.nextHeadOrder = 0;
        k.nextThreadId = 0;
        k.nextSlot = 0;
        ++k.runNumber;
        BeginRaceCheck();
        k.result = RunResult{};
        k.result.hash = kFnvOffset;
        Mix(options.seed);
        k.done = false;
        k.active = true;
        RootStart start{&root};
        Task* first = NewTask(lock, &RootMain, &start);
        if (first == nullptr) Fail(lock, "the first task could not be started");
        first->state = TaskState::Running;
        k.current = first;
        first->baton.notify_one();
        while (!k.done) k.finished.wait(lock);
        k.active = false;
        k.result.virtualMs = k.now / 1000;
        result = k.result;
        finished.swap(k.tasks);
    }
    for (auto& task : finished) task->thread.join();
    return result;
}

bool InRun() { return Self() != nullptr; }

void SchedulingPoint() {
    Lock lock(K().lock);
    Point(lock);
}

void Compute(uint64_t micros) {
    Task* self = Self();
    if (self == nullptr) return;
    Lock lock(K().lock);
    Kernel& k = K();
    for (uint64_t left = micros; left > 0;) {
        // On until the work is done or the next time-out falls due, which
        // then comes in as an interrupt would.
        const uint64_t due = NextDue(k);
        const uint64_t step = due > k.now ? std::min(left, due - k.now) : 0;
        k.now += step;
        left -= step;
        Mix(k.now);
        if (NextDue(k) <= k.now) WakeDue(k);
        PreemptIfOutranked(lock);
        const Task* other = NextReady(k);
        if (other != nullptr && other->level == self->level && k.now - self->quantumStart >= kQuantumUs) {
            GiveUpQuantum(lock, self);
        }
    }
}

uint64_t VirtualNow() {
    Lock lock(K().lock);
    return K().now / 1000;
}

std::vector<Step> Steps() {
    Lock lock(K().lock);
    return K().steps;
}

void FailRun(const std::string& what) {
    Lock lock(K().lock);
    Fail(lock, what);
}

}  // namespace det

// The platform's clock is the virtual one.
uint32_t common::ClockMilliseconds() {
    det::Lock lock(det::K().lock);
    return static_cast<uint32_t>(det::K().now / 1000);
}

}  // namespace plat
