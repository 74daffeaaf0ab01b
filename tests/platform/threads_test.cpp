// Threads: ids, handles signalled at the end, exit codes by return, by
// ExitThread and by TerminateThread, priorities, and the last-error code
// kept per thread.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/constants.h"
#include "platform/platform.h"
#include "platform_test_support.h"

namespace {

using namespace plat;
using platform_test::AwaitWaiters;
using platform_test::JoinThread;
using platform_test::StartThread;

TEST(Thread, IdIsNonzeroAndTheThreadsOwn) {
    uint32_t reported = 0;
    std::atomic<uint32_t> seen{0};
    Handle thread = StartThread(
        [&seen] {
            seen = GetCurrentThreadId();
            return 0u;
        },
        &reported);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(JoinThread(thread), 0u);
    EXPECT_NE(reported, 0u);
    EXPECT_EQ(seen.load(), reported);
    EXPECT_NE(reported, GetCurrentThreadId());
}

TEST(Thread, TwoThreadsHaveDifferentIds) {
    uint32_t first = 0;
    uint32_t second = 0;
    Handle a = StartThread([] { return 0u; }, &first);
    Handle b = StartThread([] { return 0u; }, &second);
    JoinThread(a);
    JoinThread(b);
    EXPECT_NE(first, second);
}

TEST(Thread, ReturnValueIsTheExitCode) {
    Handle thread = StartThread([] { return 42u; });
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(JoinThread(thread), 42u);
}

TEST(Thread, ExitCodeIsStillActiveWhileRunning) {
    Handle gate = CreateEvent(kTrue, kFalse, nullptr);
    Handle thread = StartThread([gate] { return WaitForSingleObject(gate, INFINITE) == WAIT_OBJECT_0 ? 5u : 6u; });
    ASSERT_NE(thread, nullptr);
    uint32_t code = 0;
    EXPECT_EQ(GetExitCodeThread(thread, &code), kTrue);
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    SetEvent(gate);
    EXPECT_EQ(JoinThread(thread), 5u);
    CloseHandle(gate);
}

TEST(Thread, ExitThreadEndsAtOnceWithoutRunningCatchBlocks) {
    static std::atomic<bool> caught{false};
    static std::atomic<bool> wentOn{false};
    caught = false;
    wentOn = false;
    Handle thread = CreateThread(
        [](void*) -> uint32_t {
            try {
                ExitThread(7);
            } catch (...) {
                caught = true;
            }
            wentOn = true;
            return 9;
        },
        nullptr, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(JoinThread(thread), 7u);
    EXPECT_FALSE(caught.load());
    EXPECT_FALSE(wentOn.load());
}

TEST(Thread, HandleIsSignalledForEveryWaiterWhenTheThreadEnds) {
    Handle gate = CreateEvent(kTrue, kFalse, nullptr);
    Handle thread = StartThread([gate] { return WaitForSingleObject(gate, INFINITE); });
    ASSERT_NE(thread, nullptr);
    Handle watcher = StartThread([thread] { return WaitForSingleObject(thread, platform_test::kJoinTimeoutMs); });
    ASSERT_NE(watcher, nullptr);
    AwaitWaiters(thread, 1);
    SetEvent(gate);
    EXPECT_EQ(JoinThread(watcher), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
    JoinThread(thread);
    CloseHandle(gate);
}

// A terminated thread ends where it stands: its handle is signalled with the
// given code, its message queue is gone, and it never runs another
// instruction, not even when what it waited for comes.
TEST(Thread, TerminatedThreadEndsWhereItStands) {
    Handle gate = CreateEvent(kTrue, kFalse, nullptr);
    Handle ranOn = CreateEvent(kTrue, kFalse, nullptr);
    uint32_t id = 0;
    Handle thread = StartThread(
        [gate, ranOn] {
            Msg msg{};
            PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
            WaitForSingleObject(gate, INFINITE);
            SetEvent(ranOn);
            return 5u;
        },
        &id);
    ASSERT_NE(thread, nullptr);
    AwaitWaiters(gate, 1);
    ASSERT_EQ(PostThreadMessage(id, WM_USER, 0, 0), kTrue);
    EXPECT_EQ(TerminateThread(thread, 0xFFFFFFFFu), kTrue);
    EXPECT_EQ(WaitForSingleObject(thread, platform_test::kJoinTimeoutMs), WAIT_OBJECT_0);
    uint32_t code = 0;
    EXPECT_EQ(GetExitCodeThread(thread, &code), kTrue);
    EXPECT_EQ(code, 0xFFFFFFFFu);
    SetLastError(0);
    EXPECT_EQ(PostThreadMessage(id, WM_USER, 0, 0), kFalse);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);

    SetEvent(gate);
    EXPECT_EQ(WaitForSingleObject(ranOn, 300), WAIT_TIMEOUT) << "the terminated thread ran on";
    EXPECT_EQ(GetExitCodeThread(thread, &code), kTrue);
    EXPECT_EQ(code, 0xFFFFFFFFu);
    EXPECT_EQ(CloseHandle(thread), kTrue);
    // The gate and the event stay open: a terminated thread's frames may
    // still name them.
}

TEST(Thread, CreateWithoutAStartRoutineFails) {
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Thread, BadHandleIsRefused) {
    Handle bad = reinterpret_cast<Handle>(static_cast<uintptr_t>(0x7FFFFFF0u));
    uint32_t code = 0;
    SetLastError(0);
    EXPECT_EQ(GetExitCodeThread(bad, &code), kFalse);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(TerminateThread(bad, 1), kFalse);
    EXPECT_EQ(GetThreadPriority(bad), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(SetThreadPriority(bad, THREAD_PRIORITY_NORMAL), kFalse);
}

TEST(ThreadPriority, StartsNormalAndReadsBackWhatWasSet) {
    Handle thread = StartThread([] {
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        EXPECT_EQ(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL), kTrue);
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
        EXPECT_EQ(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE), kTrue);
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_IDLE);
        return 0u;
    });
    ASSERT_NE(thread, nullptr);
    JoinThread(thread);
}

TEST(ThreadPriority, HandleOfAnotherThreadReachesIt) {
    Handle gate = CreateEvent(kTrue, kFalse, nullptr);
    Handle thread = StartThread([gate] {
        WaitForSingleObject(gate, INFINITE);
        return static_cast<uint32_t>(GetThreadPriority(GetCurrentThread()));
    });
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST), kTrue);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_HIGHEST);
    SetEvent(gate);
    EXPECT_EQ(JoinThread(thread), static_cast<uint32_t>(THREAD_PRIORITY_HIGHEST));
    CloseHandle(gate);
}

TEST(ThreadPriority, ValueOutsideThePlatformsRangeIsRefused) {
    Handle thread = StartThread([] {
        SetLastError(0);
        EXPECT_EQ(SetThreadPriority(GetCurrentThread(), 8), kFalse);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(SetThreadPriority(GetCurrentThread(), -1), kFalse);
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        return 0u;
    });
    ASSERT_NE(thread, nullptr);
    JoinThread(thread);
}

TEST(LastError, IsKeptPerThread) {
    Handle gate = CreateEvent(kTrue, kFalse, nullptr);
    SetLastError(1234);
    Handle thread = StartThread([gate] {
        const uint32_t atStart = GetLastError();
        SetLastError(99);
        WaitForSingleObject(gate, INFINITE);
        return atStart == 0 && GetLastError() == 99 ? 1u : 0u;
    });
    ASSERT_NE(thread, nullptr);
    AwaitWaiters(gate, 1);
    EXPECT_EQ(GetLastError(), 1234u);
    SetLastError(5678);
    SetEvent(gate);
    EXPECT_EQ(JoinThread(thread), 1u);
    EXPECT_EQ(GetLastError(), 5678u);
    CloseHandle(gate);
}

}  // namespace
