// Card Services events: insertion, removal (with the card gone or still
// there), resume and the exclusive-use request, with the device closed and
// open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/device_context.h"
#include "driver/card_services_client.h"
#include "engine/comm_events.h"
#include "engine/interrupt_service.h"
#include "engine/register_map.h"
#include "platform/cardservices.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "support/ring_buffer.h"
#include "tests/driver/driver_world.h"

namespace driver_test {
namespace {

const char kNotice[] = "Card is removed or we have other HW/Driver problems. Greetings from down under.";

uint32_t PendingEvents(DeviceContext* ctx) {
    plat::EnterCriticalSection(&ctx->eventLock);
    const uint32_t events = ctx->pendingEvents;
    plat::LeaveCriticalSection(&ctx->eventLock);
    return events;
}

uint32_t QueuedBytes(DeviceContext* ctx) {
    plat::EnterCriticalSection(&ctx->receiveLock);
    const uint32_t count = ctx->receiveBuffer->count();
    plat::LeaveCriticalSection(&ctx->receiveLock);
    return count;
}

using CardEventsOnClosedDevice = InitialisedDevice;

TEST_F(CardEventsOnClosedDevice, CardInTheSocketAtRegistrationIsReportedPresent) {
    EXPECT_EQ(Ctx()->cardPresent, 1u);
}

TEST_F(CardEventsOnClosedDevice, DeviceRegisteredOnAnEmptySocketRefusesToOpen) {
    ASSERT_TRUE(CardSocket().RemoveCard());
    sim::Device* second = world_->Devices().ActivateDevice(sim::DeviceKeys{});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(reinterpret_cast<DeviceContext*>(second->Handle())->cardPresent, 0u);
    EXPECT_EQ(second->Open(), 0u);
    world_->Devices().DeactivateDevice(second);
}

TEST_F(CardEventsOnClosedDevice, RemovalRecordsTheEventsButPostsNoNotice) {
    ASSERT_TRUE(CardSocket().RemoveCard());
    EXPECT_EQ(Ctx()->cardPresent, 0u);
    EXPECT_EQ(PendingEvents(Ctx()), plat::EV_DSR | plat::EV_ERR);
    EXPECT_EQ(QueuedBytes(Ctx()), 0u);
    EXPECT_EQ(device_->Open(), 0u);
}

TEST_F(CardEventsOnClosedDevice, RemovalWhileTheCardIsStillDetectedChangesNothing) {
    EXPECT_EQ(Services().RaiseEvent(plat::CE_CARD_REMOVAL, 0), plat::CERR_SUCCESS);
    EXPECT_EQ(Ctx()->cardPresent, 1u);
    EXPECT_EQ(PendingEvents(Ctx()), 0u);
}

TEST_F(CardEventsOnClosedDevice, ReinsertionMakesTheCardPresentAgain) {
    ASSERT_TRUE(CardSocket().RemoveCard());
    ASSERT_TRUE(CardSocket().ReinsertCard());
    EXPECT_EQ(Ctx()->cardPresent, 1u);
}

TEST_F(CardEventsOnClosedDevice, ExclusiveRequestIsAlwaysRefused) {
    EXPECT_EQ(Services().RaiseEvent(plat::CE_EXCLUSIVE_REQUEST, 0), plat::CERR_IN_USE);
}

TEST_F(CardEventsOnClosedDevice, ResumeWhileClosedPostsNothing) {
    Services().RaiseEvent(plat::CE_PM_RESUME, 0);
    EXPECT_EQ(QueuedBytes(Ctx()), 0u);
    EXPECT_EQ(Ctx()->cardPresent, 1u);
}

TEST_F(CardEventsOnClosedDevice, RemovalEndsAWaitingWrite) {
    DeviceContext* ctx = Ctx();
    ctx->pendingWriteLength = 10;  // as a writer left it before it waits
    plat::ResetEvent(ctx->writeDoneEvent);
    ASSERT_TRUE(CardSocket().RemoveCard());
    EXPECT_EQ(ctx->pendingWriteAborted, 1u);
    EXPECT_EQ(plat::WaitForSingleObject(ctx->writeDoneEvent, 0), plat::WAIT_OBJECT_0);
    ctx->pendingWriteLength = 0;
    ctx->pendingWriteAborted = 0;
}

TEST_F(CardEventsOnClosedDevice, EventWithoutClientDataIsIgnored) {
    EXPECT_EQ(CardEventCallback(plat::CE_EXCLUSIVE_REQUEST, plat::CARD_SOCKET_HANDLE{0, 0}, nullptr),
              plat::CERR_SUCCESS);
    plat::CARD_EVENT_PARMS parms{};
    EXPECT_EQ(CardEventCallback(plat::CE_CARD_REMOVAL, plat::CARD_SOCKET_HANDLE{0, 0}, &parms), plat::CERR_SUCCESS);
}

class CardEventsOnOpenDevice : public InitialisedDevice {
protected:
    void SetUp() override {
        InitialisedDevice::SetUp();
        if (HasFatalFailure()) return;
        Open();
    }
};

TEST_F(CardEventsOnOpenDevice, RemovalPutsTheNoticeIntoTheStreamAndWakesTheReader) {
    SetCommEventMask(Ctx(), plat::EV_ERR);
    plat::ResetEvent(Ctx()->readDataEvent);
    ASSERT_TRUE(CardSocket().RemoveCard());

    EXPECT_EQ(Ctx()->cardPresent, 0u);
    EXPECT_EQ(PendingEvents(Ctx()), plat::EV_DSR | plat::EV_ERR);
    EXPECT_EQ(plat::WaitForSingleObject(Ctx()->readDataEvent, 0), plat::WAIT_OBJECT_0);
    char text[kRemovalNoticeLength + 1] = {};
    ASSERT_EQ(Read(text, sizeof text), kRemovalNoticeLength);
    EXPECT_STREQ(text, kNotice);
    EXPECT_EQ(text[kRemovalNoticeLength - 1], '\0');
}

TEST_F(CardEventsOnOpenDevice, TwoRemovalsLeaveTwoNotices) {
    ASSERT_TRUE(CardSocket().RemoveCard());
    Services().RaiseEvent(plat::CE_CARD_REMOVAL, 0);
    EXPECT_EQ(QueuedBytes(Ctx()), 2 * kRemovalNoticeLength);
    char text[2 * kRemovalNoticeLength];
    ASSERT_EQ(Read(text, sizeof text), 2 * kRemovalNoticeLength);
    EXPECT_STREQ(text, kNotice);
    EXPECT_STREQ(text + kRemovalNoticeLength, kNotice);
}

TEST_F(CardEventsOnOpenDevice, ResumePostsTheNoticeAndLeavesTheCardPresent) {
    Services().RaiseEvent(plat::CE_PM_RESUME, 0);
    EXPECT_EQ(Ctx()->cardPresent, 1u);
    EXPECT_EQ(QueuedBytes(Ctx()), kRemovalNoticeLength);
    EXPECT_EQ(PendingEvents(Ctx()), 0u);
}

TEST_F(CardEventsOnOpenDevice, CardPulledWhileTheServiceRunsPutsNothingIntoTheRings) {
    ASSERT_TRUE(CardSocket().RemoveCard());
    plat::EnterCriticalSection(&Ctx()->receiveLock);
    Ctx()->receiveBuffer->clear();
    plat::LeaveCriticalSection(&Ctx()->receiveLock);
    const uint16_t slot = Ctx()->nextRxSlot;
    CardSocket().Trace().Clear();

    // The service as the interrupt thread would call it, reading 0xFF.
    CardInterruptService(reinterpret_cast<uintptr_t>(Ctx()));

    EXPECT_EQ(QueuedBytes(Ctx()), 0u);
    EXPECT_EQ(Ctx()->nextRxSlot, slot);
    EXPECT_TRUE(CardSocket().Trace().WritesTo(AUX_CTRL).empty()) << "no card reset";
}

}  // namespace
}  // namespace driver_test
