// The receive ring filled past its high-water mark by a module that keeps
// sending while nobody reads: the driver holds the module off with RTS, the
// bytes already on their way land in the ring's last 256 bytes, and the
// reader gets every byte in order once it reads.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "device/device_context.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "platform/serial_records.h"
#include "support/ring_buffer.h"
#include "tests/driver/driver_world.h"

namespace driver_test {
namespace {

constexpr uint32_t kHighWaterFree = 256;  // the far side is stopped at this much room or less

struct HeadroomCase {
    const char* name;
    uint8_t cardType;
    bool paced;
};
// Printed by its name, so the test names stay the same from build to build.
void PrintTo(const HeadroomCase& c, std::ostream* os) { *os << c.name; }

class ReceiveHeadroom : public InitialisedDevice, public ::testing::WithParamInterface<HeadroomCase> {
protected:
    void SetUp() override {
        WorldOptions options;
        options.cardType = GetParam().cardType;
        options.paced = GetParam().paced;
        Build(options);
        if (HasFatalFailure()) return;
        Open();
    }
};

TEST_P(ReceiveHeadroom, HoldsTheModuleOffAndLosesNothing) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer slows the interrupt service past what the paced card's
    // buffers last, so the card overruns whatever the driver does; the paced
    // case is judged in the other trees.
    if (GetParam().paced) GTEST_SKIP() << "paced card under ThreadSanitizer";
#endif
    // Nothing fills the ring yet: its room is read without the service.
    const uint32_t room = Ctx()->receiveBuffer->free_space();
    // More than the ring holds; the first byte is a packet indicator, so the
    // stream is in step from the start.
    const Bytes stream = Sequence(room + 4096, 2);
    module_->SendToCard(stream);

    // The module is held off, and the buffers the card handed over have
    // been taken (unpaced, a partly filled one waits on the card).
    ASSERT_TRUE(WaitUntil(
        [&] {
            const sim::CardState s = card_->State();
            return Ctx()->rxFlowStopped == 1 && s.rtsOff && !s.receive[0].handedOver && !s.receive[1].handedOver &&
                   s.bytesInFlight == 0;
        },
        milliseconds(20000)))
        << "queued " << InQueue();
    plat::Sleep(50);
    const uint32_t left = room - InQueue();
    EXPECT_LT(left, kHighWaterFree) << "the headroom was not reached";
    EXPECT_GT(module_->BytesQueuedForCard(), 0u) << "the module was not held off";
    EXPECT_EQ(Ctx()->ringOverflowCount.load(), 0u);
    EXPECT_EQ(Ctx()->bytesDropped.load(), 0u);

    // Reading lets the module go on; every byte comes, in order. The test
    // reads as a stack's reader does, above the machine's ordinary threads:
    // preempted inside the driver, it would keep the card's interrupt
    // service out longer than the paced card's buffers last.
    const int oldPriority = plat::GetThreadPriority(plat::GetCurrentThread());
    plat::SetThreadPriority(plat::GetCurrentThread(), plat::THREAD_PRIORITY_HIGHEST);
    Bytes got;
    const Clock::time_point deadline = Clock::now() + milliseconds(30000);
    while (got.size() < stream.size() && Clock::now() < deadline) {
        const uint32_t n = InQueue();
        if (n == 0) {
            plat::Sleep(1);
            continue;
        }
        Bytes part(n);
        const uint32_t read = Read(part.data(), n);
        ASSERT_NE(read, kWriteFailed);
        part.resize(read);
        got.insert(got.end(), part.begin(), part.end());
    }
    plat::SetThreadPriority(plat::GetCurrentThread(), oldPriority);
    EXPECT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream) << "bytes lost or out of order";
    EXPECT_EQ(Ctx()->ringOverflowCount.load(), 0u);
    EXPECT_EQ(card_->Counters().bytesLost, 0u);
    EXPECT_GT(Ctx()->flowStopCount.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(CardTypes, ReceiveHeadroom,
                         ::testing::Values(HeadroomCase{"EricssonUnpaced", sim::kEricssonCardType, false},
                                           HeadroomCase{"TervaloPaced", sim::kTervaloCardType, true}),
                         [](const ::testing::TestParamInfo<HeadroomCase>& row) { return row.param.name; });

}  // namespace
}  // namespace driver_test
