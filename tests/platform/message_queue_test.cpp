// The thread message queue as the timer thread uses it: peeking creates the
// queue, posting needs one, filters, remove and no-remove, WM_QUIT, and
// waiting for a handle or for queue input.
#include <gtest/gtest.h>

#include <vector>

#include "platform/constants.h"
#include "platform/platform.h"
#include "platform_test_support.h"

namespace {

using namespace plat;
using platform_test::AwaitWaiters;
using platform_test::JoinThread;
using platform_test::StartThread;

constexpr uint32_t kWakeMask = QS_ALLINPUT_CE;

// A fresh platform thread runs each case body, so that every case starts on
// a thread that has no message queue yet.
class FreshThread : public ::testing::Test {
protected:
    // Runs `body` on a new thread and fails the case if it does not return 0.
    static void OnFreshThread(std::function<void()> body) {
        Handle thread = StartThread([body] {
            body();
            return 0u;
        });
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(JoinThread(thread), 0u);
    }

    // A new thread waits on an event of its own for posted input, having
    // made its queue first with a peek when `peekFirst`; the test posts to
    // it once it waits. Returns the thread's wait result.
    static uint32_t PostToAThreadWaitingForInput(bool peekFirst) {
        Handle event = CreateEvent(kTrue, kFalse, nullptr);
        uint32_t threadId = 0;
        Handle thread = StartThread(
            [event, peekFirst] {
                if (peekFirst) {
                    Msg msg{};
                    PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
                }
                Handle handles[] = {event};
                return MsgWaitForMultipleObjectsEx(1, handles, platform_test::kJoinTimeoutMs, kWakeMask, 0);
            },
            &threadId);
        EXPECT_NE(thread, nullptr);
        if (thread == nullptr) return WAIT_FAILED;
        AwaitWaiters(event, 1);
        EXPECT_EQ(PostThreadMessage(threadId, WM_USER, 0, 0), kTrue);
        const uint32_t result = JoinThread(thread);
        CloseHandle(event);
        return result;
    }
};

TEST_F(FreshThread, PostFailsUntilTheThreadPeeks) {
    Handle mayPeek = CreateEvent(kTrue, kFalse, nullptr);
    Handle peeked = CreateEvent(kTrue, kFalse, nullptr);
    Handle received = CreateEvent(kTrue, kFalse, nullptr);
    uint32_t threadId = 0;
    Handle thread = StartThread(
        [&] {
            WaitForSingleObject(mayPeek, INFINITE);
            Msg msg{};
            EXPECT_EQ(PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE), kFalse);
            SetEvent(peeked);
            EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, platform_test::kJoinTimeoutMs, kWakeMask, 0),
                      WAIT_OBJECT_0);
            EXPECT_EQ(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE), kTrue);
            EXPECT_EQ(msg.message, WM_USER + 7);
            EXPECT_EQ(msg.wParam, 11u);
            EXPECT_EQ(msg.lParam, -12);
            SetEvent(received);
            return 0u;
        },
        &threadId);
    ASSERT_NE(thread, nullptr);
    ASSERT_NE(threadId, 0u);

    SetLastError(0);
    EXPECT_EQ(PostThreadMessage(threadId, WM_USER + 7, 11, -12), kFalse);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);

    SetEvent(mayPeek);
    ASSERT_EQ(WaitForSingleObject(peeked, platform_test::kJoinTimeoutMs), WAIT_OBJECT_0);
    EXPECT_EQ(PostThreadMessage(threadId, WM_USER + 7, 11, -12), kTrue);
    EXPECT_EQ(WaitForSingleObject(received, platform_test::kJoinTimeoutMs), WAIT_OBJECT_0);
    EXPECT_EQ(JoinThread(thread), 0u);
    for (Handle h : {mayPeek, peeked, received}) CloseHandle(h);
}

TEST_F(FreshThread, PostToAThreadThatEndedFails) {
    uint32_t threadId = 0;
    Handle thread = StartThread(
        [] {
            Msg msg{};
            PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
            return 0u;
        },
        &threadId);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(JoinThread(thread), 0u);
    SetLastError(0);
    EXPECT_EQ(PostThreadMessage(threadId, WM_USER, 0, 0), kFalse);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST_F(FreshThread, NoRemoveLeavesTheMessageAndRemoveTakesIt) {
    OnFreshThread([] {
        Msg msg{};
        EXPECT_EQ(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE), kFalse);
        ASSERT_EQ(PostThreadMessage(GetCurrentThreadId(), WM_USER, 1, 2), kTrue);
        EXPECT_EQ(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE), kTrue);
        EXPECT_EQ(msg.message, WM_USER);
        EXPECT_EQ(msg.hwnd, nullptr);
        EXPECT_EQ(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE), kTrue);
        EXPECT_EQ(msg.message, WM_USER);
        EXPECT_EQ(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE), kFalse);
    });
}

TEST_F(FreshThread, FilterPicksTheFirstMessageInRangeAndKeepsOrder) {
    OnFreshThread([] {
        Msg msg{};
        PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
        const uint32_t me = GetCurrentThreadId();
        ASSERT_EQ(PostThreadMessage(me, WM_USER + 1, 1, 0), kTrue);
        ASSERT_EQ(PostThreadMessage(me, WM_USER, 2, 0), kTrue);
        ASSERT_EQ(PostThreadMessage(me, WM_USER + 2, 3, 0), kTrue);
        ASSERT_EQ(PostThreadMessage(me, WM_USER, 4, 0), kTrue);

        EXPECT_EQ(PeekMessage(&msg, nullptr, WM_USER + 5, WM_USER + 9, PM_REMOVE), kFalse);
        ASSERT_EQ(PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_REMOVE), kTrue);
        EXPECT_EQ(msg.wParam, 2u);
        ASSERT_EQ(PeekMessage(&msg, nullptr, WM_USER + 1, WM_USER + 2, PM_REMOVE), kTrue);
        EXPECT_EQ(msg.wParam, 1u);
        for (uintptr_t expected : {3u, 4u}) {
            ASSERT_EQ(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE), kTrue);
            EXPECT_EQ(msg.wParam, expected);
        }
        EXPECT_EQ(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE), kFalse);
    });
}

TEST_F(FreshThread, QuitMessageArrivesAsWmQuit) {
    OnFreshThread([] {
        Msg msg{};
        PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        ASSERT_EQ(PostThreadMessage(GetCurrentThreadId(), WM_QUIT, 0, 0), kTrue);
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, kWakeMask, 0), WAIT_OBJECT_0);
        ASSERT_EQ(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE), kTrue);
        EXPECT_EQ(msg.message, WM_QUIT);
        EXPECT_EQ(TranslateMessage(&msg), kFalse);
        EXPECT_EQ(DispatchMessage(&msg), 0);
    });
}

TEST_F(FreshThread, WaitingCreatesTheQueue) {
    // Woken by the post, which only succeeds because the wait made the queue.
    EXPECT_EQ(PostToAThreadWaitingForInput(false), WAIT_OBJECT_0 + 1);
}

TEST_F(FreshThread, WaitReportsTheSignalledHandle) {
    Handle first = CreateEvent(kTrue, kFalse, nullptr);
    Handle second = CreateEvent(kTrue, kFalse, nullptr);
    Handle thread = StartThread([first, second] {
        Handle handles[] = {first, second};
        return MsgWaitForMultipleObjectsEx(2, handles, platform_test::kJoinTimeoutMs, kWakeMask, 0);
    });
    ASSERT_NE(thread, nullptr);
    AwaitWaiters(second, 1);
    SetEvent(second);
    EXPECT_EQ(JoinThread(thread), WAIT_OBJECT_0 + 1);
    CloseHandle(first);
    CloseHandle(second);
}

TEST_F(FreshThread, InputArrivingDuringTheWaitWakesIt) {
    EXPECT_EQ(PostToAThreadWaitingForInput(true), WAIT_OBJECT_0 + 1);
}

TEST_F(FreshThread, UnseenInputEndsTheWaitAtOnce) {
    OnFreshThread([] {
        Msg msg{};
        PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        ASSERT_EQ(PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0), kTrue);
        Handle event = CreateEvent(kTrue, kFalse, nullptr);
        Handle handles[] = {event};
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, handles, platform_test::kJoinTimeoutMs, kWakeMask, 0),
                  WAIT_OBJECT_0 + 1);
        CloseHandle(event);
    });
}

TEST_F(FreshThread, SignalledHandleWinsOverInput) {
    OnFreshThread([] {
        Msg msg{};
        PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        ASSERT_EQ(PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0), kTrue);
        Handle event = CreateEvent(kTrue, kTrue, nullptr);
        Handle handles[] = {event};
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, handles, 0, kWakeMask, 0), WAIT_OBJECT_0);
        CloseHandle(event);
    });
}

TEST_F(FreshThread, NoPostIsLostBetweenPeekAndWait) {
    constexpr uint32_t kPosters = 4;
    constexpr uint32_t kPerPoster = 500;
    Handle ready = CreateEvent(kTrue, kFalse, nullptr);
    uint32_t consumerId = 0;
    Handle consumer = StartThread(
        [ready] {
            Msg msg{};
            PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
            SetEvent(ready);
            uint32_t received = 0;
            while (received < kPosters * kPerPoster) {
                while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE) == kTrue) ++received;
                if (received == kPosters * kPerPoster) break;
                if (MsgWaitForMultipleObjectsEx(0, nullptr, platform_test::kJoinTimeoutMs, kWakeMask, 0) !=
                    WAIT_OBJECT_0) {
                    break;  // a lost wake-up: the count below tells
                }
            }
            return received;
        },
        &consumerId);
    ASSERT_NE(consumer, nullptr);
    ASSERT_EQ(WaitForSingleObject(ready, platform_test::kJoinTimeoutMs), WAIT_OBJECT_0);
    std::vector<Handle> posters;
    for (uint32_t p = 0; p < kPosters; ++p) {
        posters.push_back(StartThread([consumerId] {
            uint32_t failed = 0;
            for (uint32_t i = 0; i < kPerPoster; ++i) {
                if (PostThreadMessage(consumerId, WM_USER, i, 0) != kTrue) ++failed;
            }
            return failed;
        }));
    }
    for (Handle poster : posters) EXPECT_EQ(JoinThread(poster), 0u);
    EXPECT_EQ(JoinThread(consumer), kPosters * kPerPoster);
    CloseHandle(ready);
}

// Time-outs: each of these waits out a short time limit.
TEST_F(FreshThread, InputAlreadySeenDoesNotEndTheWait) {
    OnFreshThread([] {
        Msg msg{};
        PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        ASSERT_EQ(PostThreadMessage(GetCurrentThreadId(), WM_USER + 1, 0, 0), kTrue);
        // A peek that does not take the message still marks it as seen.
        EXPECT_EQ(PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE), kFalse);
        Handle event = CreateEvent(kTrue, kFalse, nullptr);
        Handle handles[] = {event};
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, handles, 50, kWakeMask, 0), WAIT_TIMEOUT);
        // It is still there to be taken.
        EXPECT_EQ(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE), kTrue);
        EXPECT_EQ(msg.message, WM_USER + 1);
        CloseHandle(event);
    });
}

TEST_F(FreshThread, InputAvailableFlagCountsInputAlreadySeen) {
    OnFreshThread([] {
        constexpr uint32_t kInputAvailable = 0x0004;  // MWMO_INPUTAVAILABLE
        Msg msg{};
        PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        ASSERT_EQ(PostThreadMessage(GetCurrentThreadId(), WM_USER + 1, 0, 0), kTrue);
        EXPECT_EQ(PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE), kFalse);
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, kWakeMask, kInputAvailable), WAIT_OBJECT_0);
    });
}

TEST_F(FreshThread, WaitWithoutInputTimesOut) {
    OnFreshThread([] {
        Handle event = CreateEvent(kTrue, kFalse, nullptr);
        Handle handles[] = {event};
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, handles, 50, kWakeMask, 0), WAIT_TIMEOUT);
        CloseHandle(event);
    });
}

TEST_F(FreshThread, WakeMaskWithoutPostedMessagesIgnoresPosts) {
    OnFreshThread([] {
        Msg msg{};
        PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        ASSERT_EQ(PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0), kTrue);
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_KEY, 0), WAIT_TIMEOUT);
    });
}

}  // namespace
