// How the tests see a waiter arrive on the Win32 backend.
//
// The platform offers no way to count the threads blocked on an object, so
// the test program counts them itself: the linker routes the tests' calls of
// plat::WaitForSingleObject and plat::MsgWaitForMultipleObjectsEx through
// the wrappers below (-Wl,--wrap in win32.cmake), which count a thread as
// waiting on each of its handles for the length of the call. A thread is
// counted just before it enters the kernel's wait and uncounted just after it
// left it, so both helpers give the threads a moment to get there:
// AwaitWaiters waits a settling time once the count is reached, and
// WaitersOn returns the count once it has stopped changing.
#include <map>
#include <mutex>

#include "platform_test_support.h"

namespace {

constexpr uint32_t kSettleMs = 50;
constexpr uint32_t kPollMs = 5;

struct WaitCounts {
    std::mutex lock;
    std::map<plat::Handle, size_t> waiting;  // guarded by lock
};

WaitCounts& Counts() {
    static WaitCounts* counts = new WaitCounts;  // outlives detached threads
    return *counts;
}

size_t CountOn(plat::Handle object) {
    const uint32_t lastError = plat::GetLastError();  // see CountedWait
    size_t count = 0;
    {
        WaitCounts& counts = Counts();
        std::lock_guard<std::mutex> guard(counts.lock);
        auto it = counts.waiting.find(object);
        if (it != counts.waiting.end()) count = it->second;
    }
    plat::SetLastError(lastError);
    return count;
}

// Counts the calling thread as waiting on `handles` while it lives.
class CountedWait {
public:
    CountedWait(const plat::Handle* handles, uint32_t count) : handles_(handles), count_(count) { Change(+1); }
    ~CountedWait() { Change(-1); }
    CountedWait(const CountedWait&) = delete;
    CountedWait& operator=(const CountedWait&) = delete;

private:
    void Change(int delta) {
        // The threads runtime's mutex clears the thread's last error, which
        // the tests check around their waits.
        const uint32_t lastError = plat::GetLastError();
        Count(delta);
        plat::SetLastError(lastError);
    }
    void Count(int delta) {
        WaitCounts& counts = Counts();
        std::lock_guard<std::mutex> guard(counts.lock);
        for (uint32_t i = 0; i < count_; ++i) {
            size_t& n = counts.waiting[handles_[i]];
            n = delta > 0 ? n + 1 : n - 1;
            if (n == 0) counts.waiting.erase(handles_[i]);
        }
    }
    const plat::Handle* handles_;
    uint32_t count_;
};

}  // namespace

// The real calls and their wrappers, by the functions' linker names.
extern "C" {
uint32_t __real__ZN4plat19WaitForSingleObjectEPvj(plat::Handle object, uint32_t milliseconds);
uint32_t __real__ZN4plat27MsgWaitForMultipleObjectsExEjPKPvjjj(uint32_t count, const plat::Handle* handles,
                                                               uint32_t milliseconds, uint32_t wakeMask,
                                                               uint32_t flags);

uint32_t __wrap__ZN4plat19WaitForSingleObjectEPvj(plat::Handle object, uint32_t milliseconds) {
    const CountedWait counted(&object, 1);
    return __real__ZN4plat19WaitForSingleObjectEPvj(object, milliseconds);
}

uint32_t __wrap__ZN4plat27MsgWaitForMultipleObjectsExEjPKPvjjj(uint32_t count, const plat::Handle* handles,
                                                               uint32_t milliseconds, uint32_t wakeMask,
                                                               uint32_t flags) {
    const CountedWait counted(handles, handles != nullptr ? count : 0);
    return __real__ZN4plat27MsgWaitForMultipleObjectsExEjPKPvjjj(count, handles, milliseconds, wakeMask, flags);
}
}

namespace platform_test {

void AwaitWaiters(plat::Handle object, size_t count) {
    const uint32_t start = plat::GetTickCount();
    while (CountOn(object) < count) {
        ASSERT_LT(plat::GetTickCount() - start, kJoinTimeoutMs) << "waiters did not arrive";
        plat::Sleep(1);
    }
    plat::Sleep(kSettleMs);
}

size_t WaitersOn(plat::Handle object) {
    size_t seen = CountOn(object);
    uint32_t stableSince = plat::GetTickCount();
    while (plat::GetTickCount() - stableSince < kSettleMs) {
        plat::Sleep(kPollMs);
        const size_t now = CountOn(object);
        if (now != seen) {
            seen = now;
            stableSince = plat::GetTickCount();
        }
    }
    return seen;
}

}  // namespace platform_test
