// The device context: its state at creation, creation failing part way
// with nothing left behind, and the entry points that do nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "driver/device_lifecycle.h"
#include "engine/activity_led.h"
#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "support/ring_buffer.h"
#include "tests/driver/card_services_spy.h"
#include "tests/support/allocation_faults.h"

namespace driver_test {
namespace {

TEST(DeviceContextCreation, FreshRecordHoldsTheDefaultsOfAnOpenPeriod) {
    DeviceContext* ctx = CreateDeviceContext();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->socket.uSocket, 0xFF);
    EXPECT_EQ(ctx->socket.uFunction, 0xFF);
    EXPECT_EQ(ctx->validityTag, kValidityTag);
    EXPECT_EQ(ctx->modemStatus, 0x30u);
    EXPECT_EQ(ctx->timeouts.ReadIntervalTimeout, 5u);
    EXPECT_EQ(ctx->timeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(ctx->timeouts.ReadTotalTimeoutConstant, 100u);
    EXPECT_EQ(ctx->timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(ctx->timeouts.WriteTotalTimeoutConstant, 5000000u);
    EXPECT_EQ(ctx->dcb.DCBlength, 28u);
    EXPECT_EQ(ctx->dcb.BaudRate, 57600u);
    EXPECT_EQ(ctx->dcb.flags, 0x4500u);
    EXPECT_EQ(ctx->dcb.wReserved, 100);
    EXPECT_EQ(ctx->dcb.XonLim, 100);
    EXPECT_EQ(ctx->dcb.XoffLim, 100);
    EXPECT_EQ(ctx->dcb.ByteSize, 10);
    EXPECT_EQ(ctx->dcb.EvtChar, 0);
    EXPECT_EQ(ctx->waitMask, 0u);
    EXPECT_EQ(ctx->pendingEvents, 0u);
    EXPECT_EQ(ctx->isOpen, 0u);
    EXPECT_EQ(ctx->cardPresent, 0u);
    EXPECT_EQ(ctx->clientHandle, nullptr);
    EXPECT_EQ(ctx->registers, nullptr);
    EXPECT_EQ(ctx->timerService, nullptr);
    ASSERT_NE(ctx->timerClient, nullptr);
    ASSERT_NE(ctx->pendingWriteBuffer, nullptr);
    ASSERT_NE(ctx->sendBuffer, nullptr);
    ASSERT_NE(ctx->receiveBuffer, nullptr);
    EXPECT_EQ(ctx->sendBuffer->free_space(), kSendRingSize);
    EXPECT_EQ(ctx->receiveBuffer->free_space(), kReceiveRingSize);
    for (plat::Handle event : {ctx->writeDoneEvent, ctx->readDataEvent, ctx->baudSwitchEvent, ctx->commEvent}) {
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_TIMEOUT);
    }
    DestroyDeviceContext(ctx);
}

TEST(DeviceContextCreation, FailsWhenTheRecordCannotBeAllocated) {
    plat::host::FailLocalAllocAfter(0);
    DeviceContext* ctx = CreateDeviceContext();
    plat::host::FailLocalAllocAfter(-1);
    EXPECT_EQ(ctx, nullptr);
}

// The leak checker of the address build tells whether a failed creation
// left anything behind.
class DeviceContextAllocationFailure : public ::testing::TestWithParam<int> {};

TEST_P(DeviceContextAllocationFailure, FailsCleanly) {
    DeviceContext* ctx;
    {
        allocation_faults::Scope failOne(GetParam());
        ctx = CreateDeviceContext();
    }
    EXPECT_EQ(ctx, nullptr);
}

// Rings (object and storage, twice), the pending write buffer, the timer client.
INSTANTIATE_TEST_SUITE_P(Allocations, DeviceContextAllocationFailure, ::testing::Range(0, 6),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return "Allocation" + std::to_string(row.param);
                         });

TEST(DeviceContextCreation, SucceedsWhenEveryAllocationDoes) {
    DeviceContext* ctx;
    {
        allocation_faults::Scope failSeventh(6);
        ctx = CreateDeviceContext();
    }
    ASSERT_NE(ctx, nullptr);
    DestroyDeviceContext(ctx);
}

class DeviceContextEventFailure : public ::testing::TestWithParam<int> {};

TEST_P(DeviceContextEventFailure, FailsCleanly) {
    plat::host::FailCreateEventAfter(GetParam());
    DeviceContext* ctx = CreateDeviceContext();
    plat::host::FailCreateEventAfter(-1);
    EXPECT_EQ(ctx, nullptr);
}

// commEvent, the three manual-reset events, the exclusion's three.
INSTANTIATE_TEST_SUITE_P(Events, DeviceContextEventFailure, ::testing::Range(0, 7),
                         [](const ::testing::TestParamInfo<int>& row) { return "Event" + std::to_string(row.param); });

// Nothing is asked of Card Services and nothing is freed: a context made
// before is still whole afterwards.
TEST(DeviceContextDestruction, NullContextIsIgnored) {
    CardServicesSpy spy;
    ASSERT_TRUE(spy.AttachDriver());
    const uintptr_t device = spy.InitDevice();
    ASSERT_NE(device, 0u);
    spy.ClearCalls();
    DestroyDeviceContext(nullptr);
    EXPECT_TRUE(spy.Calls().empty());
    const auto* ctx = reinterpret_cast<DeviceContext*>(device);
    EXPECT_EQ(ctx->validityTag, kValidityTag);
    EXPECT_NE(ctx->receiveBuffer, nullptr);
    EXPECT_EQ(KVZ_Deinit(device), plat::kTrue);
    EXPECT_EQ(spy.Calls(), (std::vector<std::string>{"CardReleaseConfiguration", "CardDeregisterClient"}));
}

TEST(InertEntryPoints, SeekAndPowerDoNothing) {
    DeviceContext* ctx = CreateDeviceContext();
    ASSERT_NE(ctx, nullptr);
    const auto device = reinterpret_cast<uintptr_t>(ctx);
    EXPECT_EQ(KVZ_Seek(device, 100, 1), 0u);
    EXPECT_EQ(COM_Seek(device, -5, 2), 0u);
    KVZ_PowerUp(device);
    KVZ_PowerDown(device);
    COM_PowerUp(device);
    COM_PowerDown(device);
    EXPECT_EQ(ctx->isOpen, 0u);
    EXPECT_EQ(ctx->modemStatus, 0x30u);
    DestroyDeviceContext(ctx);
}

TEST(ComTwins, GiveTheResultsOfTheirKvzEntries) {
    EXPECT_EQ(COM_Deinit(0), KVZ_Deinit(0));
    EXPECT_EQ(COM_Open(0, 0, 0), KVZ_Open(0, 0, 0));
    EXPECT_EQ(COM_Close(0), KVZ_Close(0));
    EXPECT_EQ(COM_Init(u"Drivers\\Active\\NoSuchKey"), KVZ_Init(u"Drivers\\Active\\NoSuchKey"));
    uint8_t byte = 0;
    EXPECT_EQ(COM_Read(0, &byte, 1), KVZ_Read(0, &byte, 1));
    EXPECT_EQ(COM_Write(0, &byte, 1), KVZ_Write(0, &byte, 1));
}

}  // namespace
}  // namespace driver_test
