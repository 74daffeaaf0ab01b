// Threads as tasks of the scheduler.
//
// Every task runs on an OS thread of its own, which runs only while it holds
// the baton. A new thread is ready at the normal priority (level 251) and
// runs when the rules give it the processor. ExitThread ends a task by
// jumping back to the start of its thread function, running no destructor
// and no catch block of the frames it leaves, as the platform's does.
//
// TerminateThread ends the task where it stands, as the platform does: on
// one processor the target is never in the middle of an instruction, it is
// at a scheduling point (ready or blocked), and it never runs again. Its
// OS thread stays parked on a baton it never gets; what it holds stays held.
#include <system_error>

#include "platform/common/backend_common.h"
#include "platform/constants.h"
#include "platform/deterministic/kernel.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace plat {
namespace det {
namespace {

Handle CurrentThreadPseudoHandle() { return reinterpret_cast<Handle>(static_cast<intptr_t>(-2)); }

// The task behind a thread handle or the pseudo-handle; null if none.
Task* ResolveTask(Handle thread, std::shared_ptr<ThreadObject>* object) {
    if (thread == CurrentThreadPseudoHandle()) {
        Task* self = Self();
        if (self != nullptr && object != nullptr) *object = self->object;
        return self;
    }
    std::shared_ptr<Object> found = LookupObject(thread);
    if (!found || found->kind != ObjectKind::Thread) return nullptr;
    auto thread_object = std::static_pointer_cast<ThreadObject>(found);
    if (object != nullptr) *object = thread_object;
    return thread_object->task;
}

// The classic priority behind a task's level (a level more urgent than 248
// reads as time critical).
int ClassicPriority(const Task& task) {
    return task.baseLevel >= kClassicBase ? task.baseLevel - kClassicBase : THREAD_PRIORITY_TIME_CRITICAL;
}

void EndObject(Task* task, uint32_t exitCode) {
    task->state = TaskState::Ended;
    task->queue.reset();  // posts to it fail from now on
    ThreadObject& object = *task->object;
    object.ended = true;
    object.exitCode = exitCode;
    object.task = nullptr;
    Release(task, ClockOf(object));
    SignalThreadEnded(object);
}

}  // namespace

Task* NewTask(Lock& lock, ThreadProc start, void* argument) {
    Kernel& k = K();
    auto owned = std::make_unique<Task>();
    Task* task = owned.get();
    task->id = 0x1000 + 4 * (++k.nextThreadId);
    task->start = start;
    task->argument = argument;
    task->pctRank = k.strategist.NewTaskRank();
    task->object = std::make_shared<ThreadObject>();
    task->object->id = task->id;
    task->object->task = task;
    StartClock(task, Self());
    MakeReady(task);
    try {
        task->thread = std::thread(&TaskMain, task);
    } catch (const std::system_error&) {
        return nullptr;
    }
    (void)lock;
    k.tasks.push_back(std::move(owned));
    return task;
}

void EndTask(Lock& lock, Task* self, uint32_t exitCode) {
    if (!self->held.empty()) Fail(lock, "a task ended holding a critical section");
    EndObject(self, exitCode);
    GiveUpProcessor(lock, self);
}

}  // namespace det

using namespace det;

Handle CreateThread(ThreadProc start, void* argument, uint32_t* threadId) {
    if (!common::ThreadMayBeCreated(start)) return nullptr;
    Lock lock(K().lock);
    if (Self() == nullptr) Fail(lock, "CreateThread outside a deterministic run");
    Point(lock);
    Task* task = NewTask(lock, start, argument);
    if (task == nullptr) {
        if (threadId != nullptr) *threadId = 0;
        lock.unlock();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId != nullptr) *threadId = task->id;
    Handle handle = InsertObject(task->object);
    PreemptIfOutranked(lock);
    return handle;
}

void ExitThread(uint32_t exitCode) {
    Task* self = Self();
    if (self == nullptr || self->exitJump == nullptr) {
        Lock lock(K().lock);
        Fail(lock, "ExitThread outside a task");
    }
    self->exitCode = exitCode;
    std::longjmp(*self->exitJump, 1);
}

BOOL TerminateThread(Handle thread, uint32_t exitCode) {
    Task* target = nullptr;
    {
        Lock lock(K().lock);
        Point(lock);
        std::shared_ptr<ThreadObject> object;
        target = ResolveTask(thread, &object);
        if (!object) {
            lock.unlock();
            SetLastError(ERROR_INVALID_HANDLE);
            return kFalse;
        }
        if (target == nullptr) return kTrue;  // already ended
        if (target != Self()) {
            Kernel& k = K();
            Unlink(target);
            if (target->blockedOn != nullptr) {
                auto& waiters = target->blockedOn->waiters;
                for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                    if (*it == target) {
                        waiters.erase(it);
                        break;
                    }
                }
                RecomputeLevel(target->blockedOn->owner);
                target->blockedOn = nullptr;
            }
            target->terminated = true;
            EndObject(target, exitCode);
            for (auto it = k.tasks.begin(); it != k.tasks.end(); ++it) {
                if (it->get() == target) {
                    it->get()->thread.detach();
                    k.parked.push_back(std::move(*it));
                    k.tasks.erase(it);
                    break;
                }
            }
            PreemptIfOutranked(lock);
            return kTrue;
        }
    }
    ExitThread(exitCode);
}

BOOL GetExitCodeThread(Handle thread, uint32_t* exitCode) {
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    Lock lock(K().lock);
    std::shared_ptr<ThreadObject> object;
    ResolveTask(thread, &object);
    if (!object) {
        lock.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return kFalse;
    }
    *exitCode = object->exitCode;
    return kTrue;
}

Handle GetCurrentThread() { return CurrentThreadPseudoHandle(); }

uint32_t GetCurrentThreadId() {
    Task* self = Self();
    return self != nullptr ? self->id : 1;  // the thread outside every run
}

int GetThreadPriority(Handle thread) {
    Lock lock(K().lock);
    Task* task = ResolveTask(thread, nullptr);
    if (task == nullptr) {
        lock.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return ClassicPriority(*task);
}

namespace det {

BOOL SetTaskLevel(Handle thread, int level) {
    if (level < 0 || level >= kLevels) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    Lock lock(K().lock);
    Task* task = ResolveTask(thread, nullptr);
    if (task == nullptr) {
        lock.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return kFalse;
    }
    task->baseLevel = level;
    task->level = kLevels;  // so that the recompute below always takes
    RecomputeLevel(task);
    if (task->blockedOn != nullptr) RecomputeLevel(task->blockedOn->owner);
    PreemptIfOutranked(lock);
    Point(lock);
    return kTrue;
}

int TaskLevel(uint32_t threadId) {
    Lock lock(K().lock);
    for (const auto& task : K().tasks) {
        if (task->id == threadId && task->state != TaskState::Ended) return task->level;
    }
    return -1;
}

}  // namespace det

BOOL SetThreadPriority(Handle thread, int priority) {
    if (priority < THREAD_PRIORITY_TIME_CRITICAL || priority > THREAD_PRIORITY_IDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    return det::SetTaskLevel(thread, kClassicBase + priority);
}

namespace host {

int ThreadPriorityOf(uint32_t threadId) {
    Lock lock(K().lock);
    for (const auto& task : K().tasks) {
        if (task->id == threadId) return ClassicPriority(*task);
    }
    return THREAD_PRIORITY_ERROR_RETURN;
}

}  // namespace host
}  // namespace plat
