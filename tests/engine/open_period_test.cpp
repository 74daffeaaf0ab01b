// A device's open periods on the card model, through the entry points: the
// bytes carried both ways, the defaults every open restores, the threads a
// close wakes, and nothing left hooked after deinit.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "btcard/vendor_codes.h"
#include "device/device_context.h"
#include "engine/line_rate.h"
#include "engine/register_map.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "platform/serial_records.h"
#include "support/ring_buffer.h"
#include "tests/driver/driver_world.h"

namespace driver_test {
namespace {

const Bytes kReadAddress = {0x01, 0x09, 0x10, 0x00};

class OpenPeriod : public InitialisedDevice, public ::testing::WithParamInterface<uint8_t> {
protected:
    void SetUp() override {
        WorldOptions options;
        options.cardType = GetParam();
        Build(options);
        if (HasFatalFailure()) return;
        Open();
    }

    // Reads until `count` bytes came or the time-out passed.
    Bytes ReadBytes(uint32_t count, milliseconds timeout) {
        Bytes bytes(count);
        uint32_t got = 0;
        const auto deadline = Clock::now() + timeout;
        while (got < count && Clock::now() < deadline) got += Read(bytes.data() + got, count - got);
        bytes.resize(got);
        return bytes;
    }
};

TEST_P(OpenPeriod, CarriesHciBothWaysThroughTheHardwareBuffers) {
    ASSERT_EQ(Write(kReadAddress.data(), 4), 4u);
    const Bytes answer = ReadBytes(13, milliseconds(5000));
    ASSERT_EQ(answer.size(), 13u);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 7), (Bytes{0x04, 0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00}));
    EXPECT_EQ(CardSocket().Violations().Count(), 0u) << CardSocket().Violations().Describe();
}

TEST_P(OpenPeriod, SwitchesToEveryRateItsTypeTakesAndRefusesTheOthers) {
    const bool ericsson = GetParam() == sim::kEricssonCardType;
    const std::vector<uint32_t> taken = ericsson ? std::vector<uint32_t>{115200, 230400, 460800, 57600}
                                                 : std::vector<uint32_t>{921600, 115200};
    const std::vector<uint32_t> refused = ericsson ? std::vector<uint32_t>{38400, 921600, 19200}
                                                   : std::vector<uint32_t>{38400, 57600, 230400, 460800};
    for (uint32_t rate : taken) {
        plat::DCB dcb{};
        uint32_t returned = 0;
        ASSERT_EQ(Ioctl(plat::IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb, &returned), plat::kTrue);
        dcb.flags &= ~plat::DCB_fOutX;
        dcb.BaudRate = rate;
        EXPECT_EQ(Ioctl(plat::IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, nullptr, 0), plat::kTrue) << rate;
        EXPECT_EQ(Ctx()->currentBaud, rate);
        EXPECT_EQ(card_->State().cardRate, rate);
        EXPECT_EQ(module_->Rate(), rate);
    }
    const uint32_t before = Ctx()->currentBaud;
    for (uint32_t rate : refused) {
        ASSERT_EQ(Ioctl(IOCTL_OSKRA_SET_BAUDRATE, &rate, sizeof rate, nullptr, 0), plat::kTrue);
        EXPECT_EQ(Ctx()->currentBaud, before) << rate;
    }
    // The stream still runs at the last rate taken.
    ASSERT_EQ(Write(kReadAddress.data(), 4), 4u);
    EXPECT_EQ(ReadBytes(13, milliseconds(5000)).size(), 13u);
}

TEST_P(OpenPeriod, ReopenRestoresTheDefaultsWhileTheOverflowCountSurvives) {
    DeviceContext* ctx = Ctx();
    const plat::COMMTIMEOUTS timeouts = {50, 2, 300, 1, 1000};
    ASSERT_EQ(Ioctl(plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0), plat::kTrue);
    const uint32_t mask = plat::EV_RXCHAR | plat::EV_ERR;
    ASSERT_EQ(Ioctl(plat::IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0), plat::kTrue);
    ASSERT_EQ(Ioctl(plat::IOCTL_SERIAL_CLR_RTS, nullptr, 0, nullptr, 0), plat::kTrue);
    ctx->ringOverflowCount = 3;
    ctx->hwOverrunCount = 2;
    ctx->bytesDropped = 9;
    ctx->rxFlowStopped = 1;
    ctx->activityTimerArmed = 1;  // a close during a blink
    ctx->ledTwoOn = 1;
    Close();
    EXPECT_EQ(card_->LastWritten(LINE_CTRL), 0x90);
    EXPECT_FALSE(card_->State().led1);

    Open();
    EXPECT_EQ(ctx->timeouts.ReadIntervalTimeout, 5u);
    EXPECT_EQ(ctx->timeouts.ReadTotalTimeoutConstant, 100u);
    EXPECT_EQ(ctx->timeouts.WriteTotalTimeoutConstant, 5000000u);
    EXPECT_EQ(ctx->dcb.BaudRate, 57600u);
    EXPECT_EQ(ctx->dcb.flags, 0x4500u);
    uint32_t waitMask = 1;
    uint32_t returned = 0;
    ASSERT_EQ(Ioctl(plat::IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &waitMask, sizeof waitMask, &returned), plat::kTrue);
    EXPECT_EQ(waitMask, 0u);
    EXPECT_EQ(ctx->modemStatus, 0x30u);
    EXPECT_EQ(ctx->ringOverflowCount, 3) << "nothing resets it after creation";
    EXPECT_EQ(ctx->hwOverrunCount, 0);
    EXPECT_EQ(ctx->bytesDropped, 0u);
    EXPECT_EQ(ctx->rtsHeldOff, 0u);
    EXPECT_EQ(ctx->rxFlowStopped, 0u);
    EXPECT_EQ(ctx->activityTimerArmed, 0u);
    EXPECT_EQ(ctx->ledTwoOn, 0u);
    EXPECT_EQ(ctx->baudSwitchPhase, kNoRateSwitch);
    EXPECT_EQ(card_->LastWritten(LINE_CTRL), 0x68) << "interrupt enabled, RTS on";
    EXPECT_TRUE(card_->State().led1);

    // The activity LED blinks again in the new session.
    ASSERT_EQ(Write(kReadAddress.data(), 4), 4u);
    EXPECT_TRUE(WaitUntil([&] { return !card_->State().led1; }, milliseconds(5000)));
    EXPECT_TRUE(WaitUntil([&] { return card_->State().led1 && ctx->activityTimerArmed == 0; }, milliseconds(5000)));
}

TEST_P(OpenPeriod, FirstWaitOnMaskAfterOpenGetsTheCardsInterrupts) {
    const uint32_t mask = plat::EV_RXCHAR;
    ASSERT_EQ(Ioctl(plat::IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0), plat::kTrue);
    std::atomic<uint32_t> caught{0};
    std::thread waiter([&] {
        uint32_t events = 0;
        uint32_t returned = 0;
        if (Ioctl(plat::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events, &returned) == plat::kTrue) {
            caught = events;
        }
    });
    // Bytes from the module, with no read or write of the driver before.
    module_->SendToCard({0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    const bool woke = WaitUntil([&] { return caught != 0; }, milliseconds(5000));
    if (!woke) {
        const uint32_t clear = 0;
        Ioctl(plat::IOCTL_SERIAL_SET_WAIT_MASK, &clear, sizeof clear, nullptr, 0);
    }
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(caught, plat::EV_RXCHAR);
}

TEST_P(OpenPeriod, CloseWakesABlockedReaderWriterAndCommEventWaiter) {
    DeviceContext* ctx = Ctx();
    // No total limits: each would wait for ever.
    const plat::COMMTIMEOUTS timeouts = {5, 0, 0, 0, 0};
    ASSERT_EQ(Ioctl(plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0), plat::kTrue);
    const uint32_t mask = plat::EV_RXFLAG;
    ASSERT_EQ(Ioctl(plat::IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0), plat::kTrue);
    module_->SetClearToSendHeld(true);  // what is queued stays queued

    std::atomic<uint32_t> readResult{1};
    std::atomic<uint32_t> writeResult{0};
    std::atomic<int> waitResult{-1};
    std::thread reader([&] {
        uint8_t bytes[10];
        readResult = Read(bytes, sizeof bytes);
    });
    const Bytes full(4096, 0x00);
    ASSERT_EQ(Write(full.data(), 4096), 4096u);
    std::thread writer([&] { writeResult = Write(kReadAddress.data(), 4); });
    std::thread waiter([&] {
        uint32_t events = 1;
        uint32_t returned = 0;
        waitResult = Ioctl(plat::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events, &returned);
    });
    ASSERT_TRUE(WaitUntil(
        [&] {
            plat::EnterCriticalSection(&ctx->eventLock);
            const bool waiting = ctx->commEventWaiters == 1;
            plat::LeaveCriticalSection(&ctx->eventLock);
            plat::EnterCriticalSection(&ctx->sendLock);
            const bool pending = ctx->pendingWriteLength != 0;
            plat::LeaveCriticalSection(&ctx->sendLock);
            return waiting && pending && ctx->readWanted != 0;
        },
        milliseconds(10000)));

    Close();
    reader.join();
    writer.join();
    waiter.join();
    EXPECT_EQ(readResult, 0u);
    EXPECT_EQ(writeResult, kWriteFailed);
    EXPECT_EQ(waitResult, plat::kTrue);
    EXPECT_EQ(CardSocket().Violations().Count(sim::ViolationKind::AccessThroughReleasedWindow), 0u);
    module_->SetClearToSendHeld(false);
}

TEST_P(OpenPeriod, DeinitLeavesNothingHooked) {
    ASSERT_EQ(Write(kReadAddress.data(), 4), 4u);
    EXPECT_EQ(ReadBytes(13, milliseconds(5000)).size(), 13u);
    EXPECT_TRUE(Services().IrqHeld(0));
    // Deinit of the open device closes it first.
    open_ = 0;
    ASSERT_TRUE(world_->Devices().DeactivateDevice(device_));
    device_ = nullptr;
    EXPECT_FALSE(Services().IrqHeld(0));
    EXPECT_EQ(Services().ClientCount(), 0u);
    for (const sim::WindowInfo& window : Services().Windows()) EXPECT_TRUE(window.released);
    EXPECT_FALSE(CardSocket().ConfigurationHeld());
    const uint64_t calls = Services().IsrCalls(0);
    card_->InjectStatusBits(INT_OVERRUN);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(Services().IsrCalls(0), calls);
}

INSTANTIATE_TEST_SUITE_P(CardTypes, OpenPeriod, ::testing::Values(sim::kEricssonCardType, sim::kTervaloCardType),
                         [](const ::testing::TestParamInfo<uint8_t>& row) {
                             return row.param == sim::kEricssonCardType ? std::string("Ericsson")
                                                                        : std::string("Tervalo");
                         });

}  // namespace
}  // namespace driver_test
