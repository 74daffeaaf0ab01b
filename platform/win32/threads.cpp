// Threads and their priorities.
//
// The layer numbers priorities as the device does, 0 (time critical) to 7
// (idle); a desktop Win32 process of normal class has seven levels. The map:
//
//   device  0 time critical -> THREAD_PRIORITY_TIME_CRITICAL (15)
//           1 highest       -> THREAD_PRIORITY_HIGHEST (2)
//           2 above normal  -> THREAD_PRIORITY_ABOVE_NORMAL (1)
//           3 normal        -> THREAD_PRIORITY_NORMAL (0)
//           4 below normal  -> THREAD_PRIORITY_BELOW_NORMAL (-1)
//           5 lowest        -> THREAD_PRIORITY_LOWEST (-2)
//           6 above idle    -> THREAD_PRIORITY_LOWEST (-2): Win32 has no level
//                              between lowest and idle, so it reads back as 5
//           7 idle          -> THREAD_PRIORITY_IDLE (-15)
//
// and back: the seven Win32 levels to their device number; the levels only a
// real-time class has (-7..-3 and 3..6) to the nearest device number.
#include <new>

#include "platform/common/backend_common.h"
#include "platform/test_seam.h"
#include "platform/win32/win32_api.h"

namespace plat {
namespace {

constexpr int kDeviceLevels = 8;
constexpr int kDevicePriorityErrorReturn = 0x7FFFFFFF;  // THREAD_PRIORITY_ERROR_RETURN of the device

constexpr int kWin32PriorityOf[kDeviceLevels] = {
    THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_NORMAL,
    THREAD_PRIORITY_BELOW_NORMAL,  THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_LOWEST,       THREAD_PRIORITY_IDLE,
};

int DevicePriorityOf(int win32Priority) {
    if (win32Priority >= THREAD_PRIORITY_TIME_CRITICAL) return 0;
    if (win32Priority >= THREAD_PRIORITY_HIGHEST) return 1;
    if (win32Priority == THREAD_PRIORITY_ABOVE_NORMAL) return 2;
    if (win32Priority == THREAD_PRIORITY_NORMAL) return 3;
    if (win32Priority == THREAD_PRIORITY_BELOW_NORMAL) return 4;
    if (win32Priority > THREAD_PRIORITY_IDLE) return 5;
    return 7;
}

// The layer's thread entry has the device's signature; the platform calls a
// WINAPI function. The start record is freed before the entry runs, so that
// a thread leaving by ExitThread or TerminateThread leaks nothing.
struct ThreadStart {
    ThreadProc start;
    void* argument;
};

DWORD WINAPI RunThread(LPVOID parameter) {
    auto* record = static_cast<ThreadStart*>(parameter);
    const ThreadStart start = *record;
    delete record;
    return start.start(start.argument);
}

}  // namespace

using namespace win32backend;

Handle CreateThread(ThreadProc start, void* argument, uint32_t* threadId) {
    if (!common::ThreadMayBeCreated(start)) return nullptr;
    auto* record = new (std::nothrow) ThreadStart{start, argument};
    if (record == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    DWORD id = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, &RunThread, record, 0, &id);
    if (thread == nullptr) {
        const DWORD error = ::GetLastError();
        delete record;
        ::SetLastError(error);
        return nullptr;
    }
    if (threadId != nullptr) *threadId = id;
    return Layer(thread);
}

void ExitThread(uint32_t exitCode) { ::ExitThread(exitCode); }

BOOL TerminateThread(Handle thread, uint32_t exitCode) { return ::TerminateThread(Native(thread), exitCode); }

BOOL GetExitCodeThread(Handle thread, uint32_t* exitCode) {
    DWORD code = 0;
    const ::BOOL done = ::GetExitCodeThread(Native(thread), &code);
    if (done && exitCode != nullptr) *exitCode = code;
    return done;
}

Handle GetCurrentThread() { return Layer(::GetCurrentThread()); }

uint32_t GetCurrentThreadId() { return ::GetCurrentThreadId(); }

int GetThreadPriority(Handle thread) {
    const int priority = ::GetThreadPriority(Native(thread));
    if (priority == THREAD_PRIORITY_ERROR_RETURN) return kDevicePriorityErrorReturn;
    return DevicePriorityOf(priority);
}

BOOL SetThreadPriority(Handle thread, int priority) {
    if (priority < 0 || priority >= kDeviceLevels) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ::SetThreadPriority(Native(thread), kWin32PriorityOf[priority]);
}

namespace host {

int ThreadPriorityOf(uint32_t threadId) {
    HANDLE thread = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
    if (thread == nullptr) return kDevicePriorityErrorReturn;
    const int priority = GetThreadPriority(Layer(thread));
    ::CloseHandle(thread);
    return priority;
}

}  // namespace host
}  // namespace plat
