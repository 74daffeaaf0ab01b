// Card Services events: insertion, removal (with the card gone or still
// there), resume and the exclusive-use request, with the device closed and
// open.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <ostream>
#include <string>

#include "device/device_context.h"
#include "driver/card_services_client.h"
#include "engine/comm_events.h"
#include "engine/interrupt_exclusion.h"
#include "engine/interrupt_service.h"
#include "engine/line_rate.h"
#include "engine/register_map.h"
#include "engine/removal_notice.h"
#include "engine/transmit_engine.h"
#include "platform/cardservices.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "support/ring_buffer.h"
#include "tests/common/pause_hold.h"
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

// The receive queue as the driver's own paths count it: with the posted
// notices put in first.
uint32_t QueuedBytes(DeviceContext* ctx) {
    plat::EnterCriticalSection(&ctx->receiveLock);
    uint32_t count;
    {
        InterruptExclusionScope exclusion(ctx);
        DeliverRemovalNotices(ctx);
        count = ctx->receiveBuffer->count();
    }
    plat::LeaveCriticalSection(&ctx->receiveLock);
    return count;
}

using CardEventsOnClosedDevice = InitialisedDevice;

TEST_F(CardEventsOnClosedDevice, CardInTheSocketAtRegistrationIsReportedPresent) { EXPECT_EQ(Ctx()->cardPresent, 1u); }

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
    ctx->pendingWriteLosses = ctx->cardLosses;
    plat::ResetEvent(ctx->writeDoneEvent);
    ASSERT_TRUE(CardSocket().RemoveCard());
    EXPECT_TRUE(PendingWriteEnded(ctx));
    EXPECT_EQ(RefillFromPendingWrite(ctx), 0u) << "nothing more of it leaves";
    EXPECT_EQ(plat::WaitForSingleObject(ctx->writeDoneEvent, 0), plat::WAIT_OBJECT_0);
    ctx->pendingWriteLength = 0;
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
    ASSERT_EQ(QueuedBytes(Ctx()), kRemovalNoticeLength);  // the notice, put in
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

// A path of the driver holds what the old callback waited for (sendLock, in
// the first rate switch's settle wait; receiveLock, in a read between its
// copy and its take; the exclusion, with the service running) for as long
// as the test likes. The removal must still go through at once: the card
// counted gone, the reader woken, the removal events raised; the notice
// reaches the stream when the path lets go.
struct BusyPath {
    const char* name;
    plat::PausePoint point;
};
void PrintTo(const BusyPath& row, std::ostream* os) { *os << row.name; }

class RemovalBesideABusyPath : public CardEventsOnOpenDevice, public ::testing::WithParamInterface<BusyPath> {
protected:
    // The receive buffer the service takes next, handed over by the card.
    void InjectInTurn(const Bytes& bytes) {
        uint16_t slot;
        {
            InterruptExclusionScope exclusion(Ctx());
            slot = Ctx()->nextRxSlot;
        }
        card_->InjectReceiveBuffer(slot == 0 ? sim::Card::Buffer::A : sim::Card::Buffer::B, bytes);
    }

    // Starts the path that the pause point will hold.
    std::future<void> StartPath() {
        DeviceContext* ctx = Ctx();
        switch (GetParam().point) {
            case plat::PausePoint::RateSettleSlept:
                return std::async(std::launch::async, [ctx] { SetLineRateAsStack(ctx, 115200); });
            case plat::PausePoint::ReadChunkCopied: {
                InjectInTurn(kPacket);
                EXPECT_TRUE(WaitUntil([this] { return InQueue() >= kPacket.size(); }, milliseconds(10000)));
                return std::async(std::launch::async, [this] {
                    Bytes got(kPacket.size());
                    EXPECT_EQ(Read(got.data(), static_cast<uint32_t>(got.size())), kPacket.size());
                });
            }
            default:
                InjectInTurn(kPacket);  // the service takes it, held before its first pass
                return {};
        }
    }

    const Bytes kPacket = {0x04, 0x0E, 0x01};
};

TEST_P(RemovalBesideABusyPath, GoesThroughAtOnceAndTheNoticeFollows) {
    SetCommEventMask(Ctx(), plat::EV_ERR);
    std::future<bool> removal;
    std::future<void> path;
    {
        test_support::PauseHold hold(GetParam().point);
        path = StartPath();
        ASSERT_TRUE(hold.AwaitHeld());
        plat::ResetEvent(Ctx()->readDataEvent);
        removal = std::async(std::launch::async, [this] { return CardSocket().RemoveCard(); });
        ASSERT_EQ(removal.wait_for(milliseconds(10000)), std::future_status::ready)
            << "the removal waits behind the held path";
        EXPECT_TRUE(removal.get());
        EXPECT_EQ(Ctx()->cardPresent, 0u);
        EXPECT_EQ(plat::WaitForSingleObject(Ctx()->readDataEvent, 0), plat::WAIT_OBJECT_0) << "the reader is woken";
        EXPECT_EQ(PendingEvents(Ctx()), plat::EV_DSR | plat::EV_ERR);
    }
    if (path.valid()) path.get();
    char text[2 * kRemovalNoticeLength] = {};
    EXPECT_EQ(Read(text, sizeof text), kRemovalNoticeLength);
    EXPECT_STREQ(text, kNotice);
}

INSTANTIATE_TEST_SUITE_P(Paths, RemovalBesideABusyPath,
                         ::testing::Values(BusyPath{"SendLockInTheSettleWait", plat::PausePoint::RateSettleSlept},
                                           BusyPath{"ReceiveLockInARead", plat::PausePoint::ReadChunkCopied},
                                           BusyPath{"ExclusionInTheService", plat::PausePoint::InterruptServiceBegun}),
                         [](const ::testing::TestParamInfo<BusyPath>& row) { return row.param.name; });

}  // namespace
}  // namespace driver_test
