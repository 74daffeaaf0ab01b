// Open, close and deinit against a Card Services that records every call:
// what is obtained, what is given back, and in which order.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "engine/interrupt_service.h"
#include "engine/register_map.h"
#include "engine/register_window.h"
#include "platform/constants.h"
#include "platform/host.h"
#include "tests/common/pause_hold.h"
#include "tests/driver/card_services_spy.h"
#include "tests/support/allocation_faults.h"

namespace driver_test {
namespace {

using Calls = std::vector<std::string>;

const Calls kOpenCalls = {"CardRequestWindow", "CardMapWindow", "CardRequestConfiguration", "CardRequestIRQ"};
const Calls kCloseCalls = {"CardReleaseIRQ", "CardReleaseConfiguration", "CardReleaseWindow"};

class SpiedCardServices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(spy_.AttachDriver());
        device_ = spy_.InitDevice();
        ASSERT_NE(device_, 0u);
        spy_.ClearCalls();
    }
    void TearDown() override {
        if (device_ != 0) KVZ_Deinit(device_);
    }

    DeviceContext* Ctx() const { return reinterpret_cast<DeviceContext*>(device_); }

    // The values written to one register, in order.
    std::vector<uint8_t> WritesTo(uint8_t offset) const {
        std::vector<uint8_t> values;
        for (const auto& write : spy_.RegisterWrites()) {
            if (write.first == offset) values.push_back(write.second);
        }
        return values;
    }
    std::vector<uint8_t> LineControlWrites() const { return WritesTo(LINE_CTRL); }
    std::vector<uint8_t> AuxControlWrites() const { return WritesTo(AUX_CTRL); }

    CardServicesSpy spy_;
    uintptr_t device_ = 0;
};

TEST_F(SpiedCardServices, OpenHooksTheServiceAndEndsWithTheCardInterruptEnabled) {
    ASSERT_EQ(KVZ_Open(device_, 0, 0), device_);
    EXPECT_EQ(spy_.Calls(), kOpenCalls);
    EXPECT_EQ(spy_.Isr(), &CardInterruptService);
    EXPECT_EQ(spy_.IsrContext(), device_);
    const std::vector<uint8_t> line = LineControlWrites();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), 0x68) << "the first read or wait on mask must get interrupts";
    EXPECT_EQ(Ctx()->isOpen, 1u);
    EXPECT_EQ(Ctx()->notifyRemoval, 1u);
    EXPECT_NE(Ctx()->timerService, nullptr);
}

TEST_F(SpiedCardServices, CloseReleasesTheHookFirstAndStopsTheTimerBeforeTheWindowGoes) {
    ASSERT_EQ(KVZ_Open(device_, 0, 0), device_);
    spy_.ClearCalls();
    EXPECT_EQ(KVZ_Close(device_), plat::kTrue);

    EXPECT_EQ(spy_.Calls(), kCloseCalls);
    EXPECT_FALSE(spy_.AtReleaseConfiguration().irqHeld);
    EXPECT_FALSE(spy_.AtReleaseWindow().timerServiceAlive);
    EXPECT_FALSE(spy_.AtReleaseWindow().registersMapped);
    EXPECT_EQ(spy_.AccessesAfterRelease(), 0u);
    // Interrupt off first, then the closed value, then LED one dark.
    const auto writes = spy_.RegisterWrites();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], std::make_pair(static_cast<uint8_t>(LINE_CTRL), static_cast<uint8_t>(0x28)));
    EXPECT_EQ(writes[1], std::make_pair(static_cast<uint8_t>(LINE_CTRL), static_cast<uint8_t>(0x90)));
    EXPECT_EQ(writes[2], std::make_pair(static_cast<uint8_t>(AUX_CTRL), static_cast<uint8_t>(0x26)));
    EXPECT_EQ(Ctx()->isOpen, 0u);
    EXPECT_EQ(Ctx()->registers, nullptr);
    EXPECT_EQ(Ctx()->windowHandle, nullptr);
}

TEST_F(SpiedCardServices, CloseOfADeviceNeverOpenedReleasesWithoutTouchingRegisters) {
    EXPECT_EQ(KVZ_Close(device_), plat::kTrue);
    EXPECT_EQ(spy_.Calls(), kCloseCalls);
    EXPECT_TRUE(spy_.RegisterWrites().empty());
}

TEST_F(SpiedCardServices, DeinitOfAnOpenDeviceClosesItAndDeregistersBeforeClosingTheEvents) {
    ASSERT_EQ(KVZ_Open(device_, 0, 0), device_);
    spy_.ClearCalls();
    EXPECT_EQ(KVZ_Deinit(device_), plat::kTrue);
    device_ = 0;

    Calls expected = kCloseCalls;
    expected.push_back("CardReleaseConfiguration");
    expected.push_back("CardDeregisterClient");
    EXPECT_EQ(spy_.Calls(), expected);
    EXPECT_FALSE(spy_.IrqHeld());
    EXPECT_TRUE(spy_.AtDeregistration().eventsOpen);
}

TEST_F(SpiedCardServices, DeinitOfAClosedDeviceReleasesTheConfigurationAndDeregisters) {
    EXPECT_EQ(KVZ_Deinit(device_), plat::kTrue);
    device_ = 0;
    EXPECT_EQ(spy_.Calls(), (Calls{"CardReleaseConfiguration", "CardDeregisterClient"}));
}

TEST_F(SpiedCardServices, DeinitOfNullOrUnregisteredContextDoesNothing) {
    EXPECT_EQ(KVZ_Deinit(0), plat::kTrue);
    EXPECT_TRUE(spy_.Calls().empty());
}

TEST_F(SpiedCardServices, SecondOpenIsRefusedAndLeavesTheFirstUntouched) {
    ASSERT_EQ(KVZ_Open(device_, 0, 0), device_);
    spy_.ClearCalls();
    EXPECT_EQ(KVZ_Open(device_, 0, 0), 0u);
    EXPECT_TRUE(spy_.Calls().empty());
    EXPECT_EQ(Ctx()->isOpen, 1u);
    EXPECT_TRUE(spy_.IrqHeld());
}

// Two opens at once: the one held just after it was admitted keeps the
// device; the other is refused without asking Card Services for anything,
// so it gives back nothing of the winner's.
TEST_F(SpiedCardServices, OfTwoOpensAtOnceTheLoserTouchesNothingTheWinnerHolds) {
    std::future<uintptr_t> winner;
    {
        test_support::PauseHold hold(plat::PausePoint::OpenAdmitted);
        winner = std::async(std::launch::async, [this] { return KVZ_Open(device_, 0, 0); });
        ASSERT_TRUE(hold.AwaitHeld());
        EXPECT_EQ(KVZ_Open(device_, 0, 0), 0u);
        EXPECT_TRUE(spy_.Calls().empty()) << "the refused open asked Card Services";
        EXPECT_EQ(Ctx()->timerService, nullptr);
    }
    ASSERT_EQ(winner.get(), device_);
    EXPECT_EQ(spy_.Calls(), kOpenCalls);
    EXPECT_NE(Ctx()->registers, nullptr);
    EXPECT_NE(Ctx()->timerService, nullptr);
    EXPECT_TRUE(spy_.IrqHeld());

    spy_.ClearCalls();
    EXPECT_EQ(KVZ_Close(device_), plat::kTrue);
    EXPECT_EQ(spy_.Calls(), kCloseCalls);
    // Closed, the device opens again.
    EXPECT_EQ(KVZ_Open(device_, 0, 0), device_);
    EXPECT_EQ(KVZ_Close(device_), plat::kTrue);
}

TEST_F(SpiedCardServices, OpenWithoutCardIsRefusedWithoutAsking) {
    Ctx()->cardPresent = 0;
    EXPECT_EQ(KVZ_Open(device_, 0, 0), 0u);
    EXPECT_TRUE(spy_.Calls().empty());
}

// The timer thread blinks the LED while close stops it and hangs inside its
// register write, where close terminates it after 5000 ms. What it held
// there must not hold close up: close ends, and gives everything back.
TEST_F(SpiedCardServices, CloseEndsWhenTheTimerThreadIsTerminatedInsideItsRegisterWrite) {
    ASSERT_EQ(KVZ_Open(device_, 0, 0), device_);
    spy_.ClearCalls();
    spy_.Behaviour().hangTimerThreadInItsWrite = true;
    std::future<plat::BOOL> closed = std::async(std::launch::async, [this] { return KVZ_Close(device_); });
    // The timer service waits 5000 ms before it terminates the thread.
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "close hangs";
    EXPECT_EQ(closed.get(), plat::kTrue);
    EXPECT_TRUE(spy_.TimerThreadHung());
    EXPECT_EQ(spy_.Calls(), kCloseCalls);
    EXPECT_EQ(Ctx()->registers, nullptr);
    EXPECT_EQ(KVZ_Open(device_, 0, 0), device_) << "the device opens again";
    EXPECT_EQ(KVZ_Close(device_), plat::kTrue);
}

// The timer thread asks for an LED change while a client thread changes
// AUX_CTRL: it must neither wait nor write beside that client, and the
// change is made when the client lets go.
TEST_F(SpiedCardServices, LedChangeAskedWhileAClientIsAtTheRegistersIsMadeWhenItLetsGo) {
    ASSERT_EQ(KVZ_Open(device_, 0, 0), device_);
    DeviceContext* ctx = Ctx();
    spy_.HoldNextWriteTo(AUX_CTRL);
    std::future<void> client = std::async(std::launch::async, [ctx] { OSKRALedOneCtrl(ctx, 1); });
    ASSERT_TRUE(spy_.AwaitHeldWrite());
    const size_t auxBefore = AuxControlWrites().size();
    std::future<void> timer = std::async(std::launch::async, [ctx] { RequestLedTwo(ctx, 1); });
    ASSERT_EQ(timer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the timer thread waits";
    EXPECT_EQ(AuxControlWrites().size(), auxBefore) << "written beside the client";
    spy_.ReleaseHeldWrite();
    client.get();
    const std::vector<uint8_t> aux = AuxControlWrites();
    ASSERT_EQ(aux.size(), auxBefore + 1) << "the change asked for was made once";
    EXPECT_EQ(aux.back() & AUX_LED_ONE, 0) << "without a second LED the blink darkens LED one";
    EXPECT_EQ(KVZ_Close(device_), plat::kTrue);
}

// The timer thread, an ordinary thread that may be preempted anywhere, is
// inside its LED write (held there): the interrupt service's accesses (the
// status read, the interrupt enable, a receive buffer's release) go on
// without waiting for it.
TEST_F(SpiedCardServices, ServiceAccessesDoNotWaitForTheTimerThreadsLedWrite) {
    ASSERT_EQ(KVZ_Open(device_, 0, 0), device_);
    DeviceContext* ctx = Ctx();
    spy_.HoldNextWriteTo(AUX_CTRL);
    std::future<void> timer = std::async(std::launch::async, [ctx] { RequestLedTwo(ctx, 1); });
    ASSERT_TRUE(spy_.AwaitHeldWrite());
    std::future<void> service = std::async(std::launch::async, [ctx] {
        DisableCardInterrupt(ctx);
        (void)ReadRegister(ctx, INT_STATUS);
        WriteRegister(ctx, BUF_CTRL, BUF_CTRL_RELEASE_A);
        EnableCardInterrupt(ctx);
    });
    const bool waited = service.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    spy_.ReleaseHeldWrite();
    timer.get();
    service.get();
    EXPECT_FALSE(waited) << "the service waited for the timer thread";
    EXPECT_EQ(KVZ_Close(device_), plat::kTrue);
}

TEST_F(SpiedCardServices, TimerServiceThatCannotBeAllocatedFailsTheOpenCleanly) {
    {
        allocation_faults::Scope failFirst(0);
        EXPECT_EQ(KVZ_Open(device_, 0, 0), 0u);
    }
    EXPECT_TRUE(spy_.Calls().empty());
    EXPECT_EQ(Ctx()->timerService, nullptr);
    EXPECT_EQ(Ctx()->isOpen, 0u);
}

TEST_F(SpiedCardServices, TimerThreadThatDoesNotStartLeavesTheOpenGoingOn) {
    plat::host::FailCreateThreadAfter(0);
    const uintptr_t open = KVZ_Open(device_, 0, 0);
    plat::host::FailCreateThreadAfter(-1);
    EXPECT_EQ(open, device_);
    EXPECT_EQ(spy_.Calls(), kOpenCalls);
    EXPECT_NE(Ctx()->timerService, nullptr);
}

TEST_F(SpiedCardServices, OpenAfterAFailedOpenStartsClean) {
    spy_.Behaviour().refuseIrq = true;
    ASSERT_EQ(KVZ_Open(device_, 0, 0), 0u);
    spy_.Behaviour().refuseIrq = false;
    spy_.ClearCalls();
    EXPECT_EQ(KVZ_Open(device_, 0, 0), device_);
    EXPECT_EQ(spy_.Calls(), kOpenCalls);
}

struct OpenFailure {
    const char* name;
    void (*arrange)(SpyBehaviour&);
    Calls calls;
    uint32_t hwIdentifier;  // what open read, 0 when it did not get there
};

std::ostream& operator<<(std::ostream& out, const OpenFailure& row) { return out << row.name; }

class OpenFailureReleases : public SpiedCardServices, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureReleases, EverythingObtainedInOrder) {
    const OpenFailure& row = GetParam();
    row.arrange(spy_.Behaviour());
    EXPECT_EQ(KVZ_Open(device_, 0, 0), 0u);

    EXPECT_EQ(spy_.Calls(), row.calls);
    DeviceContext* ctx = Ctx();
    EXPECT_EQ(ctx->isOpen, 0u);
    EXPECT_EQ(ctx->notifyRemoval, 0u);
    EXPECT_EQ(ctx->timerService, nullptr);
    EXPECT_EQ(ctx->registers, nullptr);
    EXPECT_FALSE(spy_.IrqHeld());
    EXPECT_EQ(spy_.AccessesAfterRelease(), 0u);
    if (row.hwIdentifier != 0) {
        EXPECT_EQ(ctx->hwIdentifier, row.hwIdentifier);
    }
    if (row.calls.back() == "CardReleaseWindow") {
        EXPECT_FALSE(spy_.AtReleaseWindow().timerServiceAlive);
        EXPECT_FALSE(spy_.AtReleaseWindow().registersMapped);
    }
}

const Calls kThroughConfiguration = {"CardRequestWindow", "CardMapWindow", "CardRequestConfiguration",
                                     "CardReleaseConfiguration", "CardReleaseWindow"};
const Calls kThroughIrq = {"CardRequestWindow",        "CardMapWindow",    "CardRequestConfiguration", "CardRequestIRQ",
                           "CardReleaseConfiguration", "CardReleaseWindow"};

INSTANTIATE_TEST_SUITE_P(
    Steps, OpenFailureReleases,
    ::testing::Values(
        OpenFailure{"WindowRefused", [](SpyBehaviour& b) { b.refuseWindow = true; }, {"CardRequestWindow"}, 0},
        OpenFailure{"MappingFails",
                    [](SpyBehaviour& b) { b.failMapping = true; },
                    {"CardRequestWindow", "CardMapWindow", "CardReleaseConfiguration", "CardReleaseWindow"},
                    0},
        OpenFailure{"ConfigurationRefused", [](SpyBehaviour& b) { b.refuseConfiguration = true; },
                    kThroughConfiguration, 0},
        OpenFailure{"ConfigurationThrows", [](SpyBehaviour& b) { b.throwInConfiguration = true; },
                    kThroughConfiguration, 0},
        OpenFailure{"CardTypeZero", [](SpyBehaviour& b) { b.cardType = 0; }, kThroughConfiguration, 0},
        OpenFailure{"CardTypeFour", [](SpyBehaviour& b) { b.cardType = 0x14; }, kThroughConfiguration, 4},
        OpenFailure{"CardTypeFifteen", [](SpyBehaviour& b) { b.cardType = 0x0F; }, kThroughConfiguration, 15},
        OpenFailure{"InterruptRefused", [](SpyBehaviour& b) { b.refuseIrq = true; }, kThroughIrq, 2},
        OpenFailure{"InterruptRequestThrows", [](SpyBehaviour& b) { b.throwInIrq = true; }, kThroughIrq, 2}),
    [](const ::testing::TestParamInfo<OpenFailure>& row) { return std::string(row.param.name); });

TEST(DeviceInitialisation, RefusedRegistrationFailsInitWithNothingLeft) {
    CardServicesSpy spy;
    ASSERT_TRUE(spy.AttachDriver());
    spy.Behaviour().refuseRegistration = true;
    EXPECT_EQ(spy.InitDevice(), 0u);
    EXPECT_EQ(spy.Calls(), (Calls{"CardRegisterClient"}));
}

}  // namespace
}  // namespace driver_test
