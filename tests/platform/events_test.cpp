// Events and waits with the platform's semantics: set, reset and pulse on
// manual- and auto-reset events, wait results and time-outs, bad handles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/constants.h"
#include "platform/platform.h"
#include "platform_test_support.h"

namespace {

using namespace plat;
using platform_test::AwaitWaiters;
using platform_test::JoinThread;
using platform_test::StartThread;
using platform_test::WaitersOn;

enum class Signal { Pulse, Set };

struct ReleaseCase {
    const char* name;
    bool manualReset;
    int waiters;
    Signal signal;
    int released;         // waiters the signal lets go
    bool signalledAfter;  // a new wait finds the event signalled
};

// Threads blocked on one event; they are let go when the test ends.
class EventWithWaiters : public ::testing::TestWithParam<ReleaseCase> {
protected:
    void SetUp() override {
        event_ = CreateEvent(GetParam().manualReset ? kTrue : kFalse, kFalse, nullptr);
        ASSERT_NE(event_, nullptr);
        for (int i = 0; i < GetParam().waiters; ++i) {
            threads_.push_back(StartThread([this] {
                const uint32_t result = WaitForSingleObject(event_, INFINITE);
                woken_.fetch_add(1);
                return result;
            }));
            ASSERT_NE(threads_.back(), nullptr);
        }
        AwaitWaiters(event_, static_cast<size_t>(GetParam().waiters));
    }

    void TearDown() override {
        // Let go whoever still waits, one set per waiter.
        while (WaitersOn(event_) > 0) SetEvent(event_);
        for (Handle thread : threads_) EXPECT_EQ(JoinThread(thread), WAIT_OBJECT_0);
        EXPECT_EQ(CloseHandle(event_), kTrue);
    }

    Handle event_ = nullptr;
    std::vector<Handle> threads_;
    std::atomic<int> woken_{0};
};

TEST_P(EventWithWaiters, SignalReleasesThePlatformsWaiters) {
    const ReleaseCase& c = GetParam();
    ASSERT_EQ(c.signal == Signal::Pulse ? PulseEvent(event_) : SetEvent(event_), kTrue);

    // The signal decides synchronously whom it releases.
    EXPECT_EQ(static_cast<int>(WaitersOn(event_)), c.waiters - c.released);
    EXPECT_EQ(WaitForSingleObject(event_, 0), c.signalledAfter ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    if (c.signalledAfter && !c.manualReset) {
        // The wait above took the signal of the auto-reset event.
        EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
    }
}

const ReleaseCase kReleaseCases[] = {
    {"PulseAutoNoWaiterIsLost", false, 0, Signal::Pulse, 0, false},
    {"PulseAutoOneWaiter", false, 1, Signal::Pulse, 1, false},
    {"PulseAutoTwoWaitersReleasesOne", false, 2, Signal::Pulse, 1, false},
    {"PulseManualNoWaiterIsLost", true, 0, Signal::Pulse, 0, false},
    {"PulseManualOneWaiter", true, 1, Signal::Pulse, 1, false},
    {"PulseManualTwoWaitersReleasesBoth", true, 2, Signal::Pulse, 2, false},
    {"SetAutoNoWaiterStaysSignalled", false, 0, Signal::Set, 0, true},
    {"SetAutoOneWaiterIsConsumed", false, 1, Signal::Set, 1, false},
    {"SetAutoTwoWaitersReleasesOne", false, 2, Signal::Set, 1, false},
    {"SetManualNoWaiterStaysSignalled", true, 0, Signal::Set, 0, true},
    {"SetManualOneWaiterStaysSignalled", true, 1, Signal::Set, 1, true},
    {"SetManualTwoWaitersReleasesBoth", true, 2, Signal::Set, 2, true},
};

INSTANTIATE_TEST_SUITE_P(Events, EventWithWaiters, ::testing::ValuesIn(kReleaseCases),
                         [](const ::testing::TestParamInfo<ReleaseCase>& row) { return row.param.name; });

TEST(Event, ManualResetStaysSignalledUntilReset) {
    Handle event = CreateEvent(kTrue, kTrue, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(ResetEvent(event), kTrue);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(CloseHandle(event), kTrue);
}

TEST(Event, AutoResetInitiallySignalledSatisfiesOneWait) {
    Handle event = CreateEvent(kFalse, kTrue, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(CloseHandle(event), kTrue);
}

TEST(Event, SettingASignalledAutoResetEventStillSatisfiesOneWait) {
    Handle event = CreateEvent(kFalse, kFalse, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(SetEvent(event), kTrue);
    EXPECT_EQ(SetEvent(event), kTrue);  // no count: still one signal
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(CloseHandle(event), kTrue);
}

TEST(Event, WaitOnTwoSignalledAutoResetEventsTakesTheFirstOnly) {
    Handle events[2] = {CreateEvent(kFalse, kTrue, nullptr), CreateEvent(kFalse, kTrue, nullptr)};
    ASSERT_NE(events[0], nullptr);
    ASSERT_NE(events[1], nullptr);
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(2, events, 0, 0, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);   // the wait reset it
    EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0);  // this one was left signalled
    for (Handle event : events) EXPECT_EQ(CloseHandle(event), kTrue);
}

TEST(Event, PulseClearsASignalledManualEvent) {
    Handle event = CreateEvent(kTrue, kTrue, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(PulseEvent(event), kTrue);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(CloseHandle(event), kTrue);
}

TEST(Event, WaitEndsWhenAnotherThreadSets) {
    Handle event = CreateEvent(kTrue, kFalse, nullptr);
    ASSERT_NE(event, nullptr);
    Handle setter = StartThread([event] {
        AwaitWaiters(event, 1);
        return static_cast<uint32_t>(SetEvent(event));
    });
    ASSERT_NE(setter, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, platform_test::kJoinTimeoutMs), WAIT_OBJECT_0);
    EXPECT_EQ(JoinThread(setter), static_cast<uint32_t>(kTrue));
    EXPECT_EQ(CloseHandle(event), kTrue);
}

TEST(EventTimeOut, WaitOnAnUnsignalledEventTimesOutAfterItsTime) {
    Handle event = CreateEvent(kFalse, kFalse, nullptr);
    ASSERT_NE(event, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 60), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_EQ(CloseHandle(event), kTrue);
}

TEST(EventTimeOut, ZeroTimeOutOnlyPolls) {
    Handle event = CreateEvent(kTrue, kFalse, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(CloseHandle(event), kTrue);
}

TEST(EventTimeOut, ClosingAnEventSomeoneWaitsOnLeavesTheWaitRunning) {
    Handle event = CreateEvent(kTrue, kFalse, nullptr);
    ASSERT_NE(event, nullptr);
    Handle waiter = StartThread([event] { return WaitForSingleObject(event, 100); });
    ASSERT_NE(waiter, nullptr);
    AwaitWaiters(event, 1);
    EXPECT_EQ(CloseHandle(event), kTrue);
    EXPECT_EQ(JoinThread(waiter), WAIT_TIMEOUT);
}

struct BadHandleCase {
    const char* name;
    bool closedEvent;  // else a handle that was never open
};

class BadEventHandle : public ::testing::TestWithParam<BadHandleCase> {
protected:
    void SetUp() override {
        if (GetParam().closedEvent) {
            // The platform hands a closed handle's value out again, and a
            // thread's first message wait may make a handle of its own (Wine
            // opens one to the queue): that wait is made before the event.
            MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT_CE, 0);
            handle_ = CreateEvent(kTrue, kTrue, nullptr);
            ASSERT_NE(handle_, nullptr);
            ASSERT_EQ(CloseHandle(handle_), kTrue);
        } else {
            handle_ = reinterpret_cast<Handle>(static_cast<uintptr_t>(0x7FFFFFF0u));
        }
        SetLastError(0);
    }
    Handle handle_ = nullptr;
};

TEST_P(BadEventHandle, WaitFails) {
    EXPECT_EQ(WaitForSingleObject(handle_, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_P(BadEventHandle, SignalsAndCloseFail) {
    EXPECT_EQ(SetEvent(handle_), kFalse);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(ResetEvent(handle_), kFalse);
    EXPECT_EQ(PulseEvent(handle_), kFalse);
    EXPECT_EQ(CloseHandle(handle_), kFalse);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_P(BadEventHandle, MessageWaitFails) {
    Handle handles[] = {handle_};
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, handles, 0, QS_ALLINPUT_CE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Events, BadEventHandle,
                         ::testing::Values(BadHandleCase{"Closed", true}, BadHandleCase{"NeverOpened", false}),
                         [](const ::testing::TestParamInfo<BadHandleCase>& row) { return row.param.name; });

TEST(Event, ThreadHandleIsNotAnEvent) {
    Handle gate = CreateEvent(kTrue, kFalse, nullptr);
    Handle thread = StartThread([gate] { return WaitForSingleObject(gate, INFINITE); });
    ASSERT_NE(thread, nullptr);
    SetLastError(0);
    EXPECT_EQ(SetEvent(thread), kFalse);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetEvent(gate), kTrue);
    EXPECT_EQ(JoinThread(thread), WAIT_OBJECT_0);
    EXPECT_EQ(CloseHandle(gate), kTrue);
}

TEST(Event, SuccessfulCreateClearsTheLastError) {
    SetLastError(1234);
    Handle unnamed = CreateEvent(kTrue, kFalse, nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    const std::u16string name = platform_test::Wide("PlatformTestFreshEvent");
    SetLastError(1234);
    Handle named = CreateEvent(kTrue, kFalse, name.c_str());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(CloseHandle(unnamed), kTrue);
    EXPECT_EQ(CloseHandle(named), kTrue);
}

TEST(Event, NamedEventsOfOneNameAreOneEvent) {
    const std::u16string name = platform_test::Wide("PlatformTestSharedEvent");
    Handle first = CreateEvent(kTrue, kFalse, name.c_str());
    ASSERT_NE(first, nullptr);
    Handle second = CreateEvent(kFalse, kFalse, name.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), 183u);  // ERROR_ALREADY_EXISTS
    EXPECT_EQ(SetEvent(first), kTrue);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // still the manual-reset one
    EXPECT_EQ(CloseHandle(first), kTrue);
    EXPECT_EQ(CloseHandle(second), kTrue);
}

}  // namespace
