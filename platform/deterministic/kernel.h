// Internals of the deterministic backend: the tasks, the baton, the
// waitable objects and the scheduler's decisions. Only
// platform/deterministic/*.cpp include it.
//
// Everything here is guarded by the one kernel lock (Kernel::lock). A task
// runs driver code only while it holds the baton (Kernel::current is it);
// it gives the baton away, and waits for it back, only inside the kernel
// under the lock, so that the tasks' own state needs no lock beyond that
// hand-over (which also orders their memory for the sanitizers).
#pragma once

#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/deterministic.h"
#include "platform/types.h"

namespace plat {
namespace det {

constexpr int kClassicBase = 248;  // classic priority 0 is level 248
constexpr int kLevels = 256;
constexpr uint64_t kNever = UINT64_MAX;
constexpr uint32_t kStillActive = 0x103;
// The clock counts microseconds; each scheduling point costs the running
// task this much, and equals share the processor by a quantum of 100 ms.
constexpr uint64_t kPointCostUs = 5;
constexpr uint64_t kQuantumUs = 100000;
// The finer points (function entries and exits of code built with
// -finstrument-functions) cost less, and offer a choice once in this many.
constexpr uint64_t kFinePointCostUs = 1;
constexpr uint64_t kFineChoiceOdds = 16;
constexpr uint64_t kAccessChoiceOdds = 64;

using Lock = std::unique_lock<std::mutex>;

enum class ObjectKind { Event, Thread, Queue };
enum class TaskState { Ready, Running, Blocked, Ended };

struct Task;

// A vector clock of the race check: for each task of the run (by its slot,
// the order of creation), the last of its steps this clock has seen.
struct VectorClock {
    std::vector<uint32_t> ticks;
    uint32_t Of(uint32_t slot) const { return slot < ticks.size() ? ticks[slot] : 0; }
    void Join(const VectorClock& other);
};

// A task's wait linked into one object; the index is the wait's result.
struct WaitLink {
    Task* task;
    uint32_t index;
    uint32_t wakeMask;  // queues only
    bool anyInput;      // queues only
};

struct Object {
    explicit Object(ObjectKind k) : kind(k) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    const ObjectKind kind;
    std::deque<WaitLink> waiters;  // in the order the waits began
    // What a signal of the object passes on to the task it releases (the
    // race check's); `clockRun` tells the run it belongs to.
    VectorClock clock;
    uint64_t clockRun = 0;
};

struct EventObject : Object {
    EventObject() : Object(ObjectKind::Event) {}
    bool manualReset = false;
    bool signalled = false;
    std::u16string name;
};

struct ThreadObject : Object {
    ThreadObject() : Object(ObjectKind::Thread) {}
    uint32_t id = 0;
    Task* task = nullptr;  // null for an ended task
    bool ended = false;
    uint32_t exitCode = kStillActive;
};

struct QueueObject : Object {
    QueueObject() : Object(ObjectKind::Queue) {}
    std::deque<Msg> messages;
    bool unseenInput = false;
};

struct SectionObject;

struct Task {
    uint32_t id = 0;
    int baseLevel = kClassicBase + 3;
    int level = kClassicBase + 3;  // base, or a waiter's lent level
    TaskState state = TaskState::Ready;
    int64_t order = 0;     // among ready tasks of one level: smaller runs first
    uint64_t pctRank = 0;  // PCT: larger runs first among one level
    std::condition_variable baton;

    // The wait in progress.
    std::vector<std::shared_ptr<Object>> waitingOn;
    int64_t waitResult = -1;
    uint64_t wakeAt = kNever;  // virtual microseconds
    uint64_t quantumStart = 0;
    // The part of its quantum a task had used when a more urgent one took
    // the processor: it goes on with the rest, not with a fresh quantum.
    uint64_t quantumUsed = 0;
    SectionObject* blockedOn = nullptr;

    std::shared_ptr<ThreadObject> object;
    std::shared_ptr<QueueObject> queue;
    std::vector<SectionObject*> held;
    bool terminated = false;

    ThreadProc start = nullptr;
    void* argument = nullptr;
    std::jmp_buf* exitJump = nullptr;
    uint32_t exitCode = 0;
    std::thread thread;

    // The race check's: the task's place in the clocks and what it has seen;
    // what the signal that ended its wait passes on.
    uint32_t slot = 0;
    VectorClock clock;
    VectorClock wakeClock;
};

struct SectionObject {
    Task* owner = nullptr;
    uint32_t recursion = 0;
    std::vector<Task*> waiters;  // in arrival order
};

// The strategy's view of one point.
struct Choices {
    bool canYield;    // another ready task shares the running one's level
    bool canAdvance;  // a time-out is due some time
};
enum class Choice { Continue, Yield, Advance };

class Strategist {
public:
    void Begin(const RunOptions& options);
    Choice Decide(const Choices& choices, uint64_t step, bool* decided);
    uint64_t NewTaskRank();
    // PCT: true when `step` is a change point (the running task's rank drops).
    bool ChangePoint(uint64_t step);
    uint64_t LoweredRank();
    uint64_t Next();  // the generator's next value

private:
    RunOptions options_;
    uint64_t state_ = 0;
    std::vector<uint64_t> changePoints_;
    uint64_t lowered_ = 0;
    uint64_t nextRank_ = 0;
};

struct Kernel {
    std::mutex lock;
    bool active = false;
    Task* current = nullptr;
    std::vector<std::unique_ptr<Task>> tasks;   // in creation order
    std::vector<std::unique_ptr<Task>> parked;  // terminated: their threads never return
    uint64_t now = 0;                           // virtual microseconds since the run began
    int64_t nextOrder = 0;
    int64_t nextHeadOrder = 0;
    uint32_t nextThreadId = 0;
    uint32_t nextSlot = 0;
    uint64_t runNumber = 0;
    RunOptions options;
    Strategist strategist;
    RunResult result;
    std::vector<Step> steps;
    std::condition_variable finished;
    bool done = false;

    std::unordered_map<uintptr_t, std::shared_ptr<Object>> handles;
    std::map<std::u16string, std::weak_ptr<EventObject>> eventNames;
};

Kernel& K();
// The calling thread's task in the run in progress; null elsewhere.
Task* Self();

// ---- The scheduler (scheduler.cpp). All under K().lock. ----
// A point where the strategy may switch.
void Point(Lock& lock);
// A point inside the code under test (instrumentation.cpp): an interrupt
// may arrive there, or the quantum run out.
void FinePoint();
// A point at a memory access of the code under test (access_points/): an
// interrupt may arrive between any two accesses. Costs no virtual time.
void AccessPoint();
void FinerPoint(uint64_t costUs, uint64_t odds);
// Runs `point` unless the calling thread is inside one already (a hook
// reached again from within the kernel's own work).
void PointOnce(void (*point)());
// `self` no longer runs (blocked or ended): the baton goes to the next task,
// and a blocked self waits until it holds it again.
void GiveUpProcessor(Lock& lock, Task* self);
// The running task gives the rest of its quantum to the ready tasks of its
// level: it goes behind every one of them.
void GiveUpQuantum(Lock& lock, Task* self);
// A task becomes ready at the tail of its level.
void MakeReady(Task* task);
// After a wake: the running task steps aside when a more urgent one is ready.
void PreemptIfOutranked(Lock& lock);
// The level a task runs at: its own, or the best of its sections' waiters.
void RecomputeLevel(Task* task);
void Mix(uint64_t value);
[[noreturn]] void Fail(Lock& lock, const std::string& what);
std::string Describe(const Task* task);

// ---- Waits (objects.cpp). ----
// Ends a task's wait with `index`, unlinking it from every object.
void Satisfy(Task* task, uint32_t index);
// Unlinks a task from every object it waits on.
void Unlink(Task* task);
// Called when a thread object ends: wakes its waiters.
void SignalThreadEnded(ThreadObject& object);
// The task's handle-visible objects.
std::shared_ptr<Object> LookupObject(Handle handle);
Handle InsertObject(std::shared_ptr<Object> object);
uint32_t WaitForObjects(Lock& lock, const std::vector<std::shared_ptr<Object>>& objects, bool withQueue,
                        uint32_t wakeMask, bool anyInput, uint32_t milliseconds);
// The same with a time-out in virtual microseconds (kNever: none).
uint32_t WaitForObjectsMicros(Lock& lock, const std::vector<std::shared_ptr<Object>>& objects, bool withQueue,
                              uint32_t wakeMask, bool anyInput, uint64_t micros);

// ---- The race check (race_check.cpp). All under K().lock, on the task
// that holds the baton. ----
// Forgets every access and every clock of synchronisation (a run begins).
void BeginRaceCheck();
// A task of the run begins: it has seen what its creator had (null for the
// first task); the creator's later steps are not ordered before it.
void StartClock(Task* task, Task* creator);
// `self` hands what it has seen on to `clock` (a leave, a set, an end), and
// takes what `clock` holds (an enter, a wait satisfied).
void Release(Task* self, VectorClock& clock);
void Acquire(Task* self, const VectorClock& clock);
// The clock of a waitable object in this run.
VectorClock& ClockOf(Object& object);
// The clock of a critical section, and of an interlocked word, in this run.
VectorClock& SectionClock(const SectionObject* section);
void ForgetSection(const SectionObject* section);
// An interlocked operation of `self` on `address`: acquires and releases.
void InterlockedSync(Task* self, uintptr_t address);
// The same for an atomic operation of instrumented code (takes the lock).
void AtomicSync(uintptr_t address);
// A memory access of the code under test: fails the run when another task
// touched one of the bytes and no synchronisation orders the two (one of
// them a write). `pc` is where in the code under test it was made,
// `caller` where the function that made it was called (0 if unknown).
void CheckAccess(Lock& lock, Task* self, uintptr_t address, size_t size, bool write, uintptr_t pc, uintptr_t caller);
// A memory access of the code under test: the race check, then a point.
void MemoryAccess(uintptr_t address, size_t size, bool write, uintptr_t pc, uintptr_t caller);

// A write of `self` to memory a guard covers: fails the run unless `self`
// owns the guard's lock (`pc` as for CheckAccess; on the writing thread).
void CheckGuards(Lock& lock, Task* self, uintptr_t address, size_t size, uintptr_t pc);
// The calls in progress on the calling thread, as the instrumented code
// reports their entries (with the return address into the caller) and
// exits; where the innermost one was called from (0 if none is known).
void EnterFunction(uintptr_t returnAddress);
void ExitFunction();
uintptr_t CurrentCaller();
// Does `task` own the critical section (critical_section.cpp)?
bool OwnsSection(CriticalSection* cs, const Task* task);

// ---- Threads (threads.cpp). ----
// Ends the calling task's thread: its handle is signalled, the baton passed.
void EndTask(Lock& lock, Task* self, uint32_t exitCode);
Task* NewTask(Lock& lock, ThreadProc start, void* argument);
// The body of every task's thread: waits for the baton, runs, ends.
void TaskMain(Task* task);

}  // namespace det
}  // namespace plat
