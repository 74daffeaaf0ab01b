// WaitCommEvent and the event mask.
#include <atomic>
#include <future>
#include <thread>

#include "device/device_context.h"
#include "engine/comm_events.h"
#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "tests/serial/control_buffers.h"

namespace serial_test {
namespace {

struct WaitResult {
    plat::BOOL result = 0;
    uint32_t events = 0xFFFFFFFF;
    uint32_t returned = 0xFFFFFFFF;
};

class CommEventWaiting : public OpenSerialPort {
protected:
    WaitResult WaitOnMask() {
        WaitResult r;
        r.result = Ioctl(plat::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &r.events, sizeof r.events, &r.returned);
        return r;
    }
    std::future<WaitResult> StartWaiter() {
        return std::async(std::launch::async, [this] { return WaitOnMask(); });
    }
    // Until the raised bits are recorded.
    bool WaitForPending(uint32_t events) {
        return PollUntil(milliseconds(10000), [&] { return (PendingEvents() & events) == events; });
    }
};

TEST_F(CommEventWaiting, EmptyMaskIsRefusedWithAZeroWord) {
    plat::SetLastError(kLastErrorSentinel);
    const WaitResult r = WaitOnMask();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.events, 0u);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
}

TEST_F(CommEventWaiting, EventAlreadyPendingReturnsAtOnceAndIsCleared) {
    SetWaitMask(plat::EV_RXCHAR);
    SendFromModule(Sequence(5, 0x04));
    ASSERT_TRUE(WaitForPending(plat::EV_RXCHAR));
    const WaitResult r = WaitOnMask();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.events, plat::EV_RXCHAR);
    EXPECT_EQ(r.returned, 4u);
    EXPECT_EQ(PendingEvents() & plat::EV_RXCHAR, 0u);
}

TEST_F(CommEventWaiting, ReceiveOutsideTheMaskIsNotRemembered) {
    SendFromModule(Sequence(5, 0x04));
    ASSERT_TRUE(WaitForReceiveQueue(5));
    SetWaitMask(plat::EV_RXCHAR);
    std::future<WaitResult> waiter = StartWaiter();
    EXPECT_EQ(waiter.wait_for(milliseconds(200)), std::future_status::timeout);
    SendFromModule(Sequence(5, 0x10));
    ASSERT_EQ(waiter.wait_for(milliseconds(5000)), std::future_status::ready);
    const WaitResult r = waiter.get();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.events, plat::EV_RXCHAR);
}

TEST_F(CommEventWaiting, SetWaitMaskReleasesAWaiterWithTheNewMasksEvents) {
    SetWaitMask(plat::EV_RXCHAR);
    std::future<WaitResult> waiter = StartWaiter();
    EXPECT_EQ(waiter.wait_for(milliseconds(200)), std::future_status::timeout);
    SetWaitMask(plat::EV_TXEMPTY);
    ASSERT_EQ(waiter.wait_for(milliseconds(5000)), std::future_status::ready);
    const WaitResult r = waiter.get();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.events, 0u);
    EXPECT_EQ(r.returned, 4u);
}

TEST_F(CommEventWaiting, SeveralEventsComeInOneWordAndAllAreCleared) {
    plat::DCB dcb = DcbWith(57600, 0);
    dcb.EvtChar = 0x0A;
    ASSERT_TRUE(Ioctl(plat::IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, nullptr, 0));
    const uint32_t mask = plat::EV_RXCHAR | plat::EV_RXFLAG | plat::EV_TXEMPTY;
    SetWaitMask(mask);
    const Bytes out = Sequence(10);
    ASSERT_EQ(Write(out.data(), 10), 10u);
    SendFromModule({0x04, 0x0A, 0x01, 0x0A});
    ASSERT_TRUE(WaitForPending(mask));
    const WaitResult r = WaitOnMask();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.events, mask);
    EXPECT_EQ(PendingEvents() & mask, 0u);
}

TEST_F(CommEventWaiting, RemovalRecordsErrAndDsrWhileTheMaskIsEmpty) {
    ASSERT_TRUE(world_->GetSocket(0).RemoveCard());
    SetWaitMask(plat::EV_ERR);
    const WaitResult r = WaitOnMask();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.events, plat::EV_ERR);
    EXPECT_EQ(PendingEvents() & plat::EV_DSR, plat::EV_DSR) << "bits outside the mask stay recorded";
}

// A raise that comes after the waiter found nothing pending, but before it
// waits, must still end its wait. The raise is made at every possible
// moment by starting it together with the waiter, many times over.
TEST_F(CommEventWaiting, RaiseRacingTheWaitStillEndsIt) {
    SetWaitMask(plat::EV_RXCHAR);
    for (int round = 0; round < 200; ++round) {
        std::future<WaitResult> waiter = StartWaiter();
        if (round % 2 == 1) std::this_thread::yield();
        RaiseCommEvent(Context(), plat::EV_RXCHAR);
        ASSERT_EQ(waiter.wait_for(milliseconds(5000)), std::future_status::ready) << "round " << round;
        const WaitResult r = waiter.get();
        ASSERT_EQ(r.result, 1);
        ASSERT_EQ(r.events, plat::EV_RXCHAR) << "round " << round;
    }
}

TEST_F(CommEventWaiting, WaiterRunsTimeCriticalAndGetsItsPriorityBack) {
    SetWaitMask(plat::EV_RXCHAR);
    std::atomic<uint32_t> waiterId{0};
    std::atomic<int> priorityAfter{-1};
    std::future<WaitResult> waiter = std::async(std::launch::async, [&] {
        plat::SetThreadPriority(plat::GetCurrentThread(), plat::THREAD_PRIORITY_BELOW_NORMAL);
        waiterId = plat::GetCurrentThreadId();
        const WaitResult r = WaitOnMask();
        priorityAfter = plat::GetThreadPriority(plat::GetCurrentThread());
        return r;
    });
    ASSERT_TRUE(PollUntil(milliseconds(5000), [&] {
        return waiterId != 0 && plat::host::ThreadPriorityOf(waiterId) == plat::THREAD_PRIORITY_TIME_CRITICAL;
    })) << "the waiter did not raise its priority";
    SendFromModule(Sequence(3, 0x04));
    ASSERT_EQ(waiter.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(waiter.get().events, plat::EV_RXCHAR);
    EXPECT_EQ(priorityAfter, plat::THREAD_PRIORITY_BELOW_NORMAL);
}

TEST_F(CommEventWaiting, OtherRequestsRunWhileAThreadWaits) {
    SetWaitMask(plat::EV_RXCHAR);
    std::future<WaitResult> waiter = StartWaiter();
    EXPECT_EQ(waiter.wait_for(milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(FinishesWithin(milliseconds(5000), [&] { CommStatus(); }));
    SetWaitMask(0);
    ASSERT_EQ(waiter.wait_for(milliseconds(5000)), std::future_status::ready);
}

TEST_F(CommEventWaiting, CloseReleasesAWaiter) {
    SetWaitMask(plat::EV_RXCHAR);
    std::future<WaitResult> waiter = std::async(std::launch::async, [device = device_, open = open_] {
        WaitResult r;
        r.result = device->IOControl(open, plat::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &r.events, sizeof r.events,
                                     &r.returned);
        return r;
    });
    EXPECT_EQ(waiter.wait_for(milliseconds(100)), std::future_status::timeout);
    ClosePort();
    ASSERT_EQ(waiter.wait_for(milliseconds(5000)), std::future_status::ready);
}

}  // namespace
}  // namespace serial_test
