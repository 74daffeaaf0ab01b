// Deleting a timer service whose thread is stuck in its client's OnTimer:
// after the stop's 5000 ms the thread is terminated where it stands (inside
// the scan, holding the service's lock), and the deletion completes without
// waiting for anything that thread held. Runs on both backends, so that the
// service is proven against the platform's own TerminateThread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/constants.h"
#include "platform/platform.h"
#include "platform_test_support.h"
#include "support/timer_service.h"

namespace {

using namespace plat;
using platform_test::StartThread;

// OnTimer blocks on an event the test sets only after the deletion.
class StuckClient final : public TimerClient {
public:
    StuckClient() : entered(CreateEvent(kTrue, kFalse, nullptr)), release(CreateEvent(kTrue, kFalse, nullptr)) {}

    void OnTimer(uint16_t, uint32_t) override {
        SetEvent(entered);
        WaitForSingleObject(release, INFINITE);
        returned = true;
    }

    Handle entered;
    Handle release;
    std::atomic<bool> returned{false};
};

// Counts its notifications.
class CountingClient final : public TimerClient {
public:
    void OnTimer(uint16_t, uint32_t) override { ++calls; }
    std::atomic<uint32_t> calls{0};
};

// The stop waits 5000 ms before it terminates; the rest is margin for a busy
// machine.
constexpr uint32_t kDeletionLimitMs = 5000 + 25000;

TEST(TimerServiceDeletion, ThreadStuckInOnTimerIsTerminatedAndTheDeletionDoesNotWaitForIt) {
    // The client outlives the test: the terminated thread's frames still name it.
    auto* client = new StuckClient;
    auto* service = new TimerService(client);
    service->Start();
    service->AddTimer(1, 1, 0, 0);
    ASSERT_EQ(WaitForSingleObject(client->entered, platform_test::kJoinTimeoutMs), WAIT_OBJECT_0);

    Handle deletion = StartThread([service] {
        delete service;
        return 0u;
    });
    ASSERT_NE(deletion, nullptr);
    EXPECT_EQ(WaitForSingleObject(deletion, kDeletionLimitMs), WAIT_OBJECT_0) << "the deletion hangs";

    // The terminated thread never comes back from OnTimer.
    SetEvent(client->release);
    Sleep(300);
    EXPECT_FALSE(client->returned.load());
    CloseHandle(deletion);

    // The process goes on: a new service fires its timers.
    CountingClient counting;
    auto fresh = std::make_unique<TimerService>(&counting);
    fresh->Start();
    fresh->AddTimer(1, 1, 0, 0);
    const uint32_t start = GetTickCount();
    while (counting.calls.load() == 0 && GetTickCount() - start < platform_test::kJoinTimeoutMs) Sleep(1);
    EXPECT_EQ(counting.calls.load(), 1u);
}

}  // namespace
