// Threads with an id and a handle, as the platform has them.
//
// A thread made by CreateThread runs on a detached pthread. Its handle names
// a ThreadObject that becomes signalled when the thread ends, and that holds
// its exit code (STILL_ACTIVE while it runs). Threads the backend did not
// create (the process's main thread, std::thread workers of the card model
// and of the tests) get an id and a ThreadObject of their own at their first
// call, so that the pseudo-handle, priorities and message queues work on
// every thread.
//
// ExitThread ends a thread created here by jumping back to the start of its
// thread function: like the platform's, it runs no destructors and no catch
// blocks of the frames it leaves (so a catch-all in the thread's loop cannot
// swallow it). On a thread created elsewhere it falls back to pthread_exit.
//
// TerminateThread cannot kill a thread safely on the host: a killed pthread
// would leave locks held and memory half written inside this process. It
// therefore records the exit code, signals the thread handle, drops the
// thread's message queue (posts to it fail from then on, as to a dead
// thread) and marks the thread abandoned; the thread itself runs on
// undisturbed until it returns or calls ExitThread, and never gets a message
// queue again. Its exit code stays the one given to TerminateThread. Whoever
// terminates a thread must therefore keep everything that thread may still
// touch alive on its own (the timer service hands its thread separately
// owned state for this reason).
//
// Priorities are the platform's numbers (0 most urgent, 7 idle). They are
// stored per thread and reported back; a thread that sets its own priority
// also gets the real scheduling behind it (platform/host/real_time.cpp:
// SCHED_FIFO and a fine timer slack for the two time-critical levels).
#include <pthread.h>

#include <atomic>
#include <csetjmp>
#include <unordered_map>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/host/backend.h"
#include "platform/platform.h"

namespace plat {
namespace hostbackend {
namespace {

struct Priorities {
    Priorities() { host::MakePriorityInheriting(lock); }  // taken by time-critical threads too
    std::mutex lock;  // a leaf lock
    std::unordered_map<uint32_t, int> byThreadId;
};

Priorities& PriorityTable() {
    static Priorities* table = new Priorities;
    return *table;
}

void RecordPriority(uint32_t threadId, int priority) {
    Priorities& table = PriorityTable();
    std::lock_guard<std::mutex> guard(table.lock);
    table.byThreadId[threadId] = priority;
}

uint32_t NewThreadId() {
    static std::atomic<uint32_t> next{0x104};
    uint32_t id;
    do {
        id = next.fetch_add(4, std::memory_order_relaxed);
    } while (id == 0);
    return id;
}

std::shared_ptr<ThreadObject> NewThreadObject() {
    auto object = std::make_shared<ThreadObject>();
    object->id = NewThreadId();
    RecordPriority(object->id, THREAD_PRIORITY_NORMAL);
    return object;
}

// Under DispatcherLock(): the thread has ended; waiters on its handle go.
void MarkEnded(ThreadObject& object, uint32_t exitCode) {
    ForgetThreadQueue(object.id);
    if (!object.abandoned) object.exitCode = exitCode;
    object.ended = true;
    while (!object.waiters.empty()) {
        WaitLink link = object.waiters.front();
        SatisfyWaiter(link.waiter, link.index);
    }
}

// The calling thread as the backend knows it.
struct CurrentThread {
    std::shared_ptr<ThreadObject> object;
    bool endReported = false;          // MarkEnded already ran for it
    std::jmp_buf* exitJump = nullptr;  // where ExitThread goes; null on a foreign thread
    uint32_t exitCode = 0;

    ~CurrentThread() {
        // A foreign thread ends here.
        if (object && !endReported) {
            std::lock_guard<std::mutex> guard(DispatcherLock());
            MarkEnded(*object, 0);
        }
    }
};

thread_local CurrentThread tCurrent;

CurrentThread& Me() {
    if (!tCurrent.object) tCurrent.object = NewThreadObject();
    return tCurrent;
}

struct StartBlock {
    ThreadProc start;
    void* argument;
    std::shared_ptr<ThreadObject> object;
};

void* ThreadMain(void* raw) {
    StartBlock* block = static_cast<StartBlock*>(raw);
    CurrentThread& me = tCurrent;
    me.object = std::move(block->object);
    const ThreadProc start = block->start;
    void* const argument = block->argument;
    delete block;

    std::jmp_buf exitJump;
    me.exitJump = &exitJump;
    if (setjmp(exitJump) == 0) {
        me.exitCode = start(argument);
    }
    me.exitJump = nullptr;
    {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        MarkEnded(*me.object, me.exitCode);
    }
    me.endReported = true;
    return nullptr;
}

}  // namespace

ThreadObject::~ThreadObject() {
    Priorities& table = PriorityTable();
    std::lock_guard<std::mutex> guard(table.lock);
    table.byThreadId.erase(id);
}

uint32_t CurrentThreadId() { return Me().object->id; }

std::shared_ptr<ThreadObject> CurrentThreadObject() { return Me().object; }

std::shared_ptr<ThreadObject> ResolveThread(Handle handle) {
    if (handle == CurrentThreadPseudoHandle()) return CurrentThreadObject();
    std::shared_ptr<KernelObject> object = LookupHandle(handle);
    if (!object || object->type != ObjectType::Thread) return nullptr;
    return std::static_pointer_cast<ThreadObject>(object);
}

}  // namespace hostbackend

using namespace hostbackend;

Handle CreateThread(ThreadProc start, void* argument, uint32_t* threadId) {
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (InjectFault(FaultKind::CreateThread)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::shared_ptr<ThreadObject> object = NewThreadObject();
    const uint32_t id = object->id;
    Handle handle = InsertHandle(object);
    auto* block = new StartBlock{start, argument, std::move(object)};

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // The id is known before the thread runs, so it is stored first: the new
    // thread may look at where its creator keeps it.
    if (threadId != nullptr) *threadId = id;
    const int failed = pthread_create(&thread, &attributes, ThreadMain, block);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        delete block;
        RemoveHandle(handle);
        if (threadId != nullptr) *threadId = 0;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return handle;
}

void ExitThread(uint32_t exitCode) {
    CurrentThread& me = Me();
    me.exitCode = exitCode;
    if (me.exitJump != nullptr) std::longjmp(*me.exitJump, 1);
    {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        MarkEnded(*me.object, exitCode);
    }
    me.endReported = true;
    pthread_exit(nullptr);
}

BOOL TerminateThread(Handle thread, uint32_t exitCode) {
    std::shared_ptr<ThreadObject> object = ResolveThread(thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kFalse;
    }
    if (object == CurrentThreadObject()) ExitThread(exitCode);
    std::lock_guard<std::mutex> guard(DispatcherLock());
    if (object->ended) return kTrue;
    object->exitCode = exitCode;
    object->abandoned = true;
    MarkEnded(*object, exitCode);
    return kTrue;
}

BOOL GetExitCodeThread(Handle thread, uint32_t* exitCode) {
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    std::shared_ptr<ThreadObject> object = ResolveThread(thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kFalse;
    }
    std::lock_guard<std::mutex> guard(DispatcherLock());
    *exitCode = object->exitCode;
    return kTrue;
}

Handle GetCurrentThread() { return CurrentThreadPseudoHandle(); }

uint32_t GetCurrentThreadId() { return CurrentThreadId(); }

int GetThreadPriority(Handle thread) {
    std::shared_ptr<ThreadObject> object = ResolveThread(thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    Priorities& table = PriorityTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.byThreadId.find(object->id);
    return it != table.byThreadId.end() ? it->second : THREAD_PRIORITY_NORMAL;
}

BOOL SetThreadPriority(Handle thread, int priority) {
    if (priority < THREAD_PRIORITY_TIME_CRITICAL || priority > THREAD_PRIORITY_IDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    std::shared_ptr<ThreadObject> object = ResolveThread(thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kFalse;
    }
    RecordPriority(object->id, priority);
    if (object == CurrentThreadObject()) ApplyRealScheduling(priority);
    return kTrue;
}

namespace host {

int ThreadPriorityOf(uint32_t threadId) {
    Priorities& table = hostbackend::PriorityTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.byThreadId.find(threadId);
    return it != table.byThreadId.end() ? it->second : THREAD_PRIORITY_ERROR_RETURN;
}

}  // namespace host
}  // namespace plat
