// Races between a client path and the interrupt service, made to take their
// worst course every run: a pause point holds one thread at the racy spot
// while the other acts.
#include <atomic>
#include <future>

#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "platform/constants.h"
#include "platform/host.h"
#include "platform/serial_records.h"
#include "support/ring_buffer.h"
#include "tests/common/pause_hold.h"
#include "tests/serial/serial_port_world.h"

namespace serial_test {
namespace {

using plat::PausePoint;
using test_support::PauseHold;

// A read that has no interval rule and a long total: a reader whose wake-up
// was lost waits the whole minute, one that was woken returns at once.
constexpr plat::COMMTIMEOUTS kOneMinuteTotal{plat::MAXDWORD, 0, 60000, 0, 5000000};
// Far less than the read's total, far more than a prompt return needs.
constexpr milliseconds kPromptly(20000);

class OrderedRaces : public OpenSerialPort {
protected:
    // The receive queue's count, looked at inside the exclusion as the
    // driver's own paths do; a reader held at a pause point is not asked.
    uint32_t QueuedBytes() {
        InterruptExclusionScope exclusion(Context());
        return Context()->receiveBuffer->count();
    }
};

// The reader is held just before it enters the exclusion to look at the
// queue; all it asked for arrives meanwhile (and wakes nobody: no reader is
// armed yet). Its look must see those bytes. A look made before the hold
// (outside the exclusion) would miss them and arm a wait that nothing ends.
TEST_F(OrderedRaces, BytesStoredBeforeTheReaderLooksAreTakenAtOnce) {
    SetTimeouts(kOneMinuteTotal);
    const Bytes sent = Sequence(10, 0x04);
    Bytes buffer(10, 0xEE);
    std::future<uint32_t> read;
    {
        PauseHold hold(PausePoint::EnteringInterruptExclusion);
        read = std::async(std::launch::async, [&] { return Read(buffer.data(), 10); });
        ASSERT_TRUE(hold.AwaitHeld());
        SendFromModule(sent);
        ASSERT_TRUE(PollUntil(milliseconds(10000), [&] { return QueuedBytes() >= sent.size(); }));
    }
    ASSERT_EQ(read.wait_for(kPromptly), std::future_status::ready) << "the reader missed bytes stored before it looked";
    EXPECT_EQ(read.get(), 10u);
    EXPECT_EQ(buffer, sent);
}

// The reader reaches the exclusion's gate while the device is being closed:
// the close has woken every reader before this one looks at the queue. It
// must not arm a wait then (nothing would end it before deinit).
TEST_F(OrderedRaces, ReaderThatComesInAfterACloseDoesNotWait) {
    SetTimeouts(kOneMinuteTotal);
    uint8_t buffer[10];
    std::future<uint32_t> read;
    {
        PauseHold hold(PausePoint::EnteringInterruptExclusion);
        read = std::async(std::launch::async, [&] { return device_->Read(open_, buffer, sizeof buffer); });
        ASSERT_TRUE(hold.AwaitHeld());
        EXPECT_EQ(device_->Close(open_), plat::kTrue);
    }
    ASSERT_EQ(read.wait_for(kPromptly), std::future_status::ready) << "the reader waits on a closed device";
    EXPECT_EQ(read.get(), 0u);
    open_ = 0;
}

// A receive clear while the interrupt service is storing a buffer: the clear
// waits for the service, then discards what it stored. A clear that ran
// beside the service would leave those bytes queued after it returned.
TEST_F(OrderedRaces, ReceiveClearWaitsForTheServiceAndDiscardsWhatItStored) {
    const Bytes sent = Sequence(5, 0x04);
    std::future<plat::BOOL> purge;
    {
        PauseHold hold(PausePoint::InterruptServiceBegun);
        SendFromModule(sent);
        ASSERT_TRUE(hold.AwaitHeld());  // the card has handed a buffer over
        ASSERT_TRUE(PollUntil(milliseconds(10000), [&] { return card_->Counters().bytesFromModule >= sent.size(); }));
        const uint32_t flags = plat::PURGE_RXCLEAR;
        purge = std::async(std::launch::async,
                           [&, flags] { return Ioctl(plat::IOCTL_SERIAL_PURGE, &flags, sizeof flags, nullptr, 0); });
        // Either the clear waits for the service, or it is already done.
        ASSERT_TRUE(PollUntil(milliseconds(10000), [&] {
            return purge.wait_for(milliseconds(0)) == std::future_status::ready ||
                   plat::host::WaitingThreadsOn(Context()->exclusion.serviceEnded) > 0;
        }));
    }
    ASSERT_EQ(purge.wait_for(kPromptly), std::future_status::ready);
    EXPECT_EQ(purge.get(), plat::kTrue);
    EXPECT_EQ(CommStatus().ComStat.cbInQue, 0u) << "bytes stored during the clear outlived it";
}

// The reader has copied a chunk to its caller and not yet taken it out of
// the queue when a receive buffer out of turn makes the service reset the
// card, which empties the queue; the head of a packet arrives after the
// reset. The caller keeps the chunk it got, and the new packet stays queued
// whole: taking the chunk out of the queue after the reset would eat it.
TEST_F(OrderedRaces, ResetBetweenTheCopyAndTheTakeKeepsWhatCameAfterIt) {
    const Bytes before = Sequence(20, 0x04);
    SendFromModule(before);
    ASSERT_TRUE(WaitForReceiveQueue(20));
    Bytes buffer(20, 0xEE);
    std::future<uint32_t> read;
    const Bytes packet = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    {
        PauseHold hold(PausePoint::ReadChunkCopied);
        read = std::async(std::launch::async, [&] { return Read(buffer.data(), 20); });
        ASSERT_TRUE(hold.AwaitHeld());
        uint16_t expectedSlot;
        {
            InterruptExclusionScope exclusion(Context());
            expectedSlot = Context()->nextRxSlot;
        }
        card_->InjectReceiveBuffer(expectedSlot == 0 ? sim::Card::Buffer::B : sim::Card::Buffer::A, {0x04, 0x0E});
        ASSERT_TRUE(PollUntil(milliseconds(10000), [&] { return Context()->settled == 0; })) << "the card was reset";
        SendFromModule(packet);
        ASSERT_TRUE(PollUntil(milliseconds(10000), [&] { return QueuedBytes() >= packet.size(); }));
    }
    ASSERT_EQ(read.wait_for(kPromptly), std::future_status::ready);
    EXPECT_EQ(read.get(), 20u);
    EXPECT_EQ(buffer, before);
    ASSERT_EQ(QueuedBytes(), packet.size()) << "the take after the reset ate the bytes stored after it";
    Bytes after(packet.size(), 0xEE);
    EXPECT_EQ(Read(after.data(), static_cast<uint32_t>(after.size())), packet.size());
    EXPECT_EQ(after, packet);
}

// A comm event raised between the waiter's look at the events and its wait
// must end that wait.
TEST_F(OrderedRaces, EventRaisedBetweenTheWaitersLookAndItsWaitEndsTheWait) {
    SetWaitMask(plat::EV_RXCHAR);
    uint32_t caught = 0;
    uint32_t returned = 0;
    std::future<plat::BOOL> wait;
    {
        PauseHold hold(PausePoint::CommEventWaiterRegistered);
        wait = std::async(std::launch::async, [&] {
            return Ioctl(plat::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &caught, sizeof caught, &returned);
        });
        ASSERT_TRUE(hold.AwaitHeld());
        SendFromModule(Sequence(1, 0x04));
        ASSERT_TRUE(PollUntil(milliseconds(10000), [&] { return (PendingEvents() & plat::EV_RXCHAR) != 0; }));
    }
    ASSERT_EQ(wait.wait_for(kPromptly), std::future_status::ready) << "the raise was lost";
    EXPECT_EQ(wait.get(), plat::kTrue);
    EXPECT_EQ(caught, plat::EV_RXCHAR);
    EXPECT_EQ(returned, sizeof caught);
}

}  // namespace
}  // namespace serial_test
