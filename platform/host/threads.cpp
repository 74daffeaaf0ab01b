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
// TerminateThread ends the thread where it stands, as the platform does: it
// runs no further instruction of its own, no destructor and no catch block;
// locks it holds stay held, and what it allocated stays allocated. The host
// cannot stop a pthread at an arbitrary instruction without wrecking the
// process (a thread killed inside malloc or inside the backend would take
// the process with it), so the thread is stopped at the first place where
// it is known to be harmless: in a wait or a sleep of this backend. A thread
// blocked in one when it is terminated ends at once: its handle is signalled
// with the exit code and its message queue is gone before TerminateThread
// returns. A thread that is running ends at its next wait or sleep (its
// handle is signalled then), or when it returns or calls ExitThread,
// whichever comes first; it never gets a message queue again. An ended
// thread does not unwind: it is parked for good inside the backend, its
// stack untouched. A thread that never reaches a wait of the backend (a
// loop of its own, or a block on a critical section) is the one case where
// the host falls short of the platform: it ends only when it gets there.
//
// Priorities are the platform's numbers (0 most urgent, 7 idle). They are
// stored per thread and reported back; a thread that sets its own priority
// also gets the real scheduling behind it (platform/host/real_time.cpp:
// SCHED_FIFO and a fine timer slack for the two time-critical levels).
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <mutex>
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
    std::mutex lock;                                      // a leaf lock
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
    if (!object.terminated) object.exitCode = exitCode;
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

void EndHereIfTerminated(ThreadObject& self, std::unique_lock<std::mutex>& lock) {
    if (!self.terminated) return;
    if (!self.ended) MarkEnded(self, self.exitCode);
    lock.unlock();
    std::mutex parking;
    std::condition_variable never;
    std::unique_lock<std::mutex> parked(parking);
    for (;;) never.wait(parked);
}

std::shared_ptr<ThreadObject> ResolveThread(Handle handle) {
    std::shared_ptr<ThreadObject> thread;
    if (handle == CurrentThreadPseudoHandle()) {
        thread = CurrentThreadObject();
    } else {
        std::shared_ptr<KernelObject> object = LookupHandle(handle);
        if (object && object->type == ObjectType::Thread) thread = std::static_pointer_cast<ThreadObject>(object);
    }
    if (!thread) SetLastError(ERROR_INVALID_HANDLE);
    return thread;
}

}  // namespace hostbackend

using namespace hostbackend;

Handle CreateThread(ThreadProc start, void* argument, uint32_t* threadId) {
    if (!common::ThreadMayBeCreated(start)) return nullptr;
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
    if (!object) return kFalse;
    if (object == CurrentThreadObject()) ExitThread(exitCode);
    std::lock_guard<std::mutex> guard(DispatcherLock());
    if (object->ended || object->terminated) return kTrue;
    object->terminated = true;
    object->exitCode = exitCode;
    if (object->currentWait != nullptr) {
        // Blocked in a wait: it has ended. Woken, it parks for good.
        MarkEnded(*object, exitCode);
        object->currentWait->wake.notify_one();
    }
    return kTrue;
}

BOOL GetExitCodeThread(Handle thread, uint32_t* exitCode) {
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    std::shared_ptr<ThreadObject> object = ResolveThread(thread);
    if (!object) return kFalse;
    std::lock_guard<std::mutex> guard(DispatcherLock());
    *exitCode = object->exitCode;
    return kTrue;
}

Handle GetCurrentThread() { return CurrentThreadPseudoHandle(); }

uint32_t GetCurrentThreadId() { return CurrentThreadId(); }

int GetThreadPriority(Handle thread) {
    std::shared_ptr<ThreadObject> object = ResolveThread(thread);
    if (!object) return THREAD_PRIORITY_ERROR_RETURN;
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
    if (!object) return kFalse;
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
