// The interrupt exclusion: client paths keep CardInterruptService out and
// wait out a running one, several at once; close shuts the hardware down
// alone; and the service at full rate against the entry points loses
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "btcard/stream_interface.h"
#include "btcard/vendor_codes.h"
#include "device/device_context.h"
#include "driver/card_services_client.h"
#include "driver/device_lifecycle.h"
#include "engine/card_reset.h"
#include "engine/interrupt_exclusion.h"
#include "engine/interrupt_service.h"
#include "engine/open_period.h"
#include "engine/register_map.h"
#include "engine/register_window.h"
#include "engine/transmit_engine.h"
#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/serial_records.h"
#include "support/ring_buffer.h"
#include "tests/driver/driver_world.h"

namespace driver_test {
namespace {

class InterruptExclusionOfARecord : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = CreateDeviceContext();
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override { DestroyDeviceContext(ctx_); }

    uint32_t ClientsInside() {
        plat::EnterCriticalSection(&ctx_->exclusion.gateLock);
        const uint32_t inside = ctx_->exclusion.clientsInside;
        plat::LeaveCriticalSection(&ctx_->exclusion.gateLock);
        return inside;
    }

    DeviceContext* ctx_ = nullptr;
};

TEST_F(InterruptExclusionOfARecord, TwoClientPathsWaitOutTheServiceAndAreInsideTogether) {
    ASSERT_TRUE(BeginInterruptService(ctx_));

    std::atomic<int> inside{0};
    std::atomic<bool> bothSeen{false};
    auto client = [&] {
        EnterInterruptExclusion(ctx_);
        ++inside;
        // Stay until the other one is inside too.
        WaitUntil([&] { return inside == 2; }, milliseconds(10000));
        bothSeen = bothSeen || inside == 2;
        WaitUntil([&] { return bothSeen.load(); }, milliseconds(10000));
        LeaveInterruptExclusion(ctx_);
    };
    std::thread reader(client);
    std::thread writer(client);

    ASSERT_TRUE(WaitUntil([&] { return ClientsInside() == 2; }, milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(inside, 0) << "no client works while the service runs";

    EndInterruptService(ctx_);
    reader.join();
    writer.join();
    EXPECT_TRUE(bothSeen);
    EXPECT_EQ(ClientsInside(), 0u);
    EXPECT_TRUE(BeginInterruptService(ctx_));
    EndInterruptService(ctx_);
}

TEST_F(InterruptExclusionOfARecord, ServiceIsRefusedWhileAClientPathIsInside) {
    EnterInterruptExclusion(ctx_);
    EnterInterruptExclusion(ctx_);  // a second path, on behalf of another thread
    EXPECT_FALSE(BeginInterruptService(ctx_));
    LeaveInterruptExclusion(ctx_);
    EXPECT_FALSE(BeginInterruptService(ctx_)) << "the exclusion counts its clients";
    LeaveInterruptExclusion(ctx_);
    EXPECT_TRUE(BeginInterruptService(ctx_));
    EXPECT_FALSE(BeginInterruptService(ctx_)) << "one service at a time";
    EndInterruptService(ctx_);
}

TEST_F(InterruptExclusionOfARecord, ShutdownWaitsForTheClientsAndKeepsNewOnesOut) {
    EnterInterruptExclusion(ctx_);
    std::atomic<bool> shutDown{false};
    std::thread closer([&] {
        BeginHardwareShutdown(ctx_);
        shutDown = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(shutDown) << "a client is still inside";
    EXPECT_FALSE(BeginInterruptService(ctx_));
    LeaveInterruptExclusion(ctx_);
    closer.join();
    EXPECT_TRUE(shutDown);

    std::atomic<bool> entered{false};
    std::thread late([&] {
        EnterInterruptExclusion(ctx_);
        entered = true;
        LeaveInterruptExclusion(ctx_);
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(entered) << "the hardware is shut down";
    EXPECT_FALSE(BeginInterruptService(ctx_));
    EndHardwareShutdown(ctx_);
    late.join();
    EXPECT_TRUE(entered);
}

TEST_F(InterruptExclusionOfARecord, ShutdownWaitsOutARunningService) {
    ASSERT_TRUE(BeginInterruptService(ctx_));
    std::atomic<bool> shutDown{false};
    std::thread closer([&] {
        BeginHardwareShutdown(ctx_);
        shutDown = true;
        EndHardwareShutdown(ctx_);
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(shutDown);
    EndInterruptService(ctx_);
    closer.join();
    EXPECT_TRUE(shutDown);
}

TEST_F(InterruptExclusionOfARecord, ClientWaitingForTheServiceIsNotLostToAShutdownWaitingForIt) {
    // A client waits for the service; close then waits for the client. The
    // end of the service must reach the client, not only the close.
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(BeginInterruptService(ctx_));
        std::thread client([&] {
            EnterInterruptExclusion(ctx_);
            LeaveInterruptExclusion(ctx_);
        });
        ASSERT_TRUE(WaitUntil([&] { return ClientsInside() == 1; }, milliseconds(5000)));
        std::thread closer([&] {
            BeginHardwareShutdown(ctx_);
            EndHardwareShutdown(ctx_);
        });
        EndInterruptService(ctx_);
        client.join();
        closer.join();
    }
}

TEST_F(InterruptExclusionOfARecord, ResetAndRemovalShareTheRingsSafelyWithReaderAndWriter) {
    // Several client paths are inside the exclusion at once: what they share
    // is kept apart by the ring locks (the sanitizer build checks it).
    ctx_->notifyRemoval = 1;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        uint8_t bytes[64];
        while (!done) {
            plat::EnterCriticalSection(&ctx_->receiveLock);
            {
                InterruptExclusionScope exclusion(ctx_);
                ctx_->receiveBuffer->get(bytes, sizeof bytes);
            }
            plat::LeaveCriticalSection(&ctx_->receiveLock);
        }
    });
    std::thread writer([&] {
        const uint8_t bytes[8] = {};
        while (!done) {
            plat::EnterCriticalSection(&ctx_->sendLock);
            {
                InterruptExclusionScope exclusion(ctx_);
                ctx_->sendBuffer->put(bytes, sizeof bytes);
                ctx_->pendingWriteLength = 8;  // a write waiting, then its end
                ctx_->pendingWriteAborted = 0;
            }
            plat::LeaveCriticalSection(&ctx_->sendLock);
            plat::EnterCriticalSection(&ctx_->sendLock);
            {
                InterruptExclusionScope exclusion(ctx_);
                ctx_->pendingWriteLength = 0;
                ctx_->sendBuffer->clear();
            }
            plat::LeaveCriticalSection(&ctx_->sendLock);
        }
    });
    plat::CARD_EVENT_PARMS removal{};
    removal.uClientData = reinterpret_cast<uintptr_t>(ctx_);
    for (int i = 0; i < 20; ++i) CardEventCallback(plat::CE_CARD_REMOVAL, plat::CARD_SOCKET_HANDLE{0, 0}, &removal);
    ResetCardOnRequest(ctx_);
    done = true;
    reader.join();
    writer.join();
    ctx_->notifyRemoval = 0;
    ctx_->pendingWriteLength = 0;
}

using InterruptEnableOfTheCard = MappedCardWindow;

TEST_F(InterruptEnableOfTheCard, LastClientToLeaveEnablesTheInterrupt) {
    EnterInterruptExclusion(Ctx());
    EXPECT_EQ(card_->LastWritten(LINE_CTRL) & LINE_INTERRUPT_ENABLE, 0);
    EnterInterruptExclusion(Ctx());
    LeaveInterruptExclusion(Ctx());
    EXPECT_EQ(card_->LastWritten(LINE_CTRL) & LINE_INTERRUPT_ENABLE, 0) << "another client still works";
    LeaveInterruptExclusion(Ctx());
    EXPECT_EQ(card_->LastWritten(LINE_CTRL), 0x68);
}

TEST_F(InterruptEnableOfTheCard, RefusedServiceLeavesTheCardQuiet) {
    EnterInterruptExclusion(Ctx());
    EnableCardInterrupt(Ctx());  // as a reset inside the exclusion ends
    card_->InjectReceiveBuffer(sim::Card::Buffer::A, Sequence(3));
    CardInterruptService(reinterpret_cast<uintptr_t>(Ctx()));
    EXPECT_EQ(card_->LastWritten(LINE_CTRL) & LINE_INTERRUPT_ENABLE, 0);
    EXPECT_EQ(Ctx()->receiveBuffer->count(), 0u);
    LeaveInterruptExclusion(Ctx());
    CardInterruptService(reinterpret_cast<uintptr_t>(Ctx()));
    EXPECT_EQ(Ctx()->receiveBuffer->count(), 3u);
}

// A card of the test's own for the stress: its receive buffers carry a
// running byte sequence, handed over in strict alternation and held back
// while RTS is off; what leaves its send buffers must be a running sequence
// too. Every access comes under the driver's shadowLock, so the card needs
// no lock of its own.
class SequenceCard {
public:
    explicit SequenceCard(uint32_t bytesToDeliver) : toDeliver_(bytesToDeliver) {
        window_ = plat::host::MapRegisterRegion(
            kWindowSize, plat::host::RegisterRegion{[this](uint32_t offset) { return Read(offset); },
                                                    [this](uint32_t offset, uint8_t value) { Write(offset, value); }});
    }
    ~SequenceCard() { plat::host::UnmapRegisterRegion(window_); }
    SequenceCard(const SequenceCard&) = delete;
    SequenceCard& operator=(const SequenceCard&) = delete;

    volatile uint8_t* Window() const { return window_; }
    // Read by the test thread while the driver works: atomic.
    uint32_t Delivered() const { return delivered_; }
    uint32_t Sent() const { return sent_; }
    uint32_t SendErrors() const { return sendErrors_; }
    uint32_t ProtocolErrors() const { return protocolErrors_; }
    uint32_t Resets() const { return resets_; }

private:
    uint8_t Read(uint32_t offset) {
        if (offset == INT_STATUS) {
            if (waitingHandOver_ && (lineCtrl_ & LINE_RTS_OFF) == 0 && ++readsSinceRelease_ >= 2) HandOver();
            return static_cast<uint8_t>(sendDone_ | (handedOver_ ? (fillSlot_ == 0 ? 0x04 : 0x08) : 0));
        }
        if (offset >= 0x20 || !handedOver_) return 0xFF;
        const uint32_t slot = offset / 0x10;
        const uint32_t index = offset % 0x10;
        if (static_cast<int>(slot) != fillSlot_) {
            ++protocolErrors_;
            return 0xFF;
        }
        if (secondPage_) return index < 16 ? data_[15 + index] : 0xFF;
        return index == 0 ? length_ : data_[index - 1];
    }

    void Write(uint32_t offset, uint8_t value) {
        if (offset < 0x20) {
            sendBuffer_[offset / 0x10][offset % 0x10] = value;
        } else if (offset == BUF_CTRL) {
            Command(value);
        } else if (offset == INT_STATUS) {
            sendDone_ &= static_cast<uint8_t>(~(value & 0x03));
        } else if (offset == LINE_CTRL) {
            lineCtrl_ = value;
        } else if (offset == AUX_CTRL && (value & 0x80) != 0) {
            ++resets_;
        }
    }

    void Command(uint8_t value) {
        switch (value) {
            case 0:
                secondPage_ = false;
                break;
            case 16:
                secondPage_ = true;
                break;
            case 1:
            case 2: {
                const int slot = value - 1;
                const uint8_t length = sendBuffer_[slot][0];
                for (uint8_t i = 0; i < length && i < 15; ++i) {
                    if (sendBuffer_[slot][1 + i] != static_cast<uint8_t>(sent_.load())) ++sendErrors_;
                    ++sent_;
                }
                sendDone_ |= value;
                break;
            }
            case 4:
            case 8:
                if (!handedOver_ || value != (fillSlot_ == 0 ? 4 : 8)) {
                    ++protocolErrors_;
                    break;
                }
                handedOver_ = false;
                fillSlot_ ^= 1;
                waitingHandOver_ = true;
                readsSinceRelease_ = 0;
                break;
            default:
                ++protocolErrors_;
        }
    }

    void HandOver() {
        waitingHandOver_ = false;
        const uint32_t left = toDeliver_ - delivered_;
        if (left == 0) return;
        length_ = static_cast<uint8_t>(left < 1 + next_ % 31 ? left : 1 + next_ % 31);
        for (uint8_t i = 0; i < length_; ++i) data_[i] = static_cast<uint8_t>(delivered_.load() + i);
        delivered_ += length_;
        ++next_;
        secondPage_ = false;
        handedOver_ = true;
    }

    volatile uint8_t* window_ = nullptr;
    const uint32_t toDeliver_;
    std::atomic<uint32_t> delivered_{0};
    uint32_t next_ = 0;
    uint8_t data_[31] = {};
    uint8_t length_ = 0;
    int fillSlot_ = 0;  // the buffer handed over (or to be handed over next)
    bool handedOver_ = false;
    bool waitingHandOver_ = true;
    uint32_t readsSinceRelease_ = 0;
    bool secondPage_ = false;
    uint8_t sendBuffer_[2][16] = {};
    uint8_t sendDone_ = 0;
    uint8_t lineCtrl_ = 0;
    std::atomic<uint32_t> sent_{0};
    uint32_t sendErrors_ = 0;
    uint32_t protocolErrors_ = 0;
    uint32_t resets_ = 0;
};

// The service runs as fast as its thread can call it, against a reader and
// a writer in KVZ_Read and KVZ_Write and control requests in KVZ_IOControl:
// not a byte is lost, garbled or sent twice either way.
TEST(InterruptServiceAtFullRate, LosesNothingAgainstTheEntryPoints) {
    constexpr uint32_t kBytesEachWay = 60000;
    SequenceCard card(kBytesEachWay);
    DeviceContext* ctx = CreateDeviceContext();
    ASSERT_NE(ctx, nullptr);
    ctx->hwIdentifier = kEricssonCard;
    SetRegisterWindow(ctx, card.Window());
    SetLineControl(ctx, 0x68);
    SetAuxControl(ctx, 0x2E);
    SetOpenPeriodDefaults(ctx);
    // A writer stuck for want of send-empty indications gives up in time.
    ctx->timeouts.WriteTotalTimeoutConstant = 10000;
    ctx->settled = 1;
    const uintptr_t open = reinterpret_cast<uintptr_t>(ctx);

    std::atomic<bool> done{false};
    std::atomic<uint32_t> received{0};
    std::atomic<uint32_t> receiveErrors{0};
    std::atomic<uint32_t> writeErrors{0};

    std::thread service([&] {
        while (!done) CardInterruptService(open);
    });
    std::thread reader([&] {
        uint8_t bytes[97];
        uint32_t expected = 0;
        while (!done) {
            const uint32_t n = KVZ_Read(open, bytes, sizeof bytes);
            for (uint32_t i = 0; i < n; ++i, ++expected) {
                if (bytes[i] != static_cast<uint8_t>(expected)) ++receiveErrors;
            }
            received += n;
        }
    });
    std::thread writer([&] {
        uint8_t chunk[100];
        uint32_t next = 0;
        while (!done && next < kBytesEachWay) {
            const uint32_t n = std::min<uint32_t>(sizeof chunk, kBytesEachWay - next);
            for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>(next + i);
            if (KVZ_Write(open, chunk, n) != n) ++writeErrors;
            next += n;
        }
    });
    std::thread control([&] {
        // Status requests (both rings' counts) and LED changes.
        uint32_t round = 0;
        while (!done) {
            plat::SERIAL_DEV_STATUS status{};
            uint32_t returned = 0;
            KVZ_IOControl(open, plat::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, reinterpret_cast<uint8_t*>(&status),
                          sizeof status, &returned);
            OskraLedRequest led{1, ++round & 1, 0};
            KVZ_IOControl(open, IOCTL_OSKRA_LED_CONTROL, reinterpret_cast<uint8_t*>(&led), sizeof led, nullptr, 0,
                          nullptr);
        }
    });

    const bool finished = WaitUntil([&] { return received == kBytesEachWay && card.Sent() == kBytesEachWay; },
                                    milliseconds(120000));
    done = true;
    service.join();
    reader.join();
    writer.join();
    control.join();

    EXPECT_TRUE(finished) << "received " << received << ", sent " << card.Sent();
    EXPECT_EQ(receiveErrors, 0u);
    EXPECT_EQ(writeErrors, 0u);
    EXPECT_EQ(card.Delivered(), kBytesEachWay);
    EXPECT_EQ(card.Sent(), kBytesEachWay);
    EXPECT_EQ(card.SendErrors(), 0u);
    EXPECT_EQ(card.ProtocolErrors(), 0u);
    EXPECT_EQ(card.Resets(), 0u) << "the alternation never broke";
    EXPECT_EQ(ctx->bytesDropped, 0u);
    EXPECT_EQ(ctx->ringOverflowCount, 0);

    SetRegisterWindow(ctx, nullptr);
    DestroyDeviceContext(ctx);
}

}  // namespace
}  // namespace driver_test
