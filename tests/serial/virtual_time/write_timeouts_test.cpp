// The write's waits in virtual time: the fast path, the pending write and
// each of its ends (refilled, timed out, reset, removal, close, purges, a
// third write refused), and the settle time after a reset, each lasting
// what the driver's waits and the card's byte times make it. The driver
// runs on the card model as in the read time-out table beside this file
// (tests/explore/model_world.h), on a calm machine's schedule: one
// processor, the clock moving only when every task waits. The link runs at
// the Ericsson card's 57600 bit/s, 10 bits a byte: a full ring of 4096
// bytes takes 711 virtual ms to leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "btcard/vendor_codes.h"
#include "device/device_context.h"
#include "engine/card_reset.h"
#include "platform/constants.h"
#include "platform/deterministic.h"
#include "platform/platform.h"
#include "platform/serial_records.h"
#include "sim/sim_threads.h"
#include "tests/explore/model_world.h"
#include "tests/serial/virtual_time/calm_run.h"

namespace serial_test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWriteFailed = 0xFFFFFFFFu;
constexpr uint32_t kRing = 4096;

bool Control(const explore::ModelWorld& world, uintptr_t open, uint32_t code, const void* in, uint32_t inSize,
             void* out = nullptr, uint32_t outSize = 0) {
    uint32_t returned = 0;
    return world.Device().IOControl(open, code, in, inSize, out, outSize, &returned) != plat::kFalse;
}

void SetWriteTimeouts(const explore::ModelWorld& world, uintptr_t open, uint32_t multiplier, uint32_t constant) {
    const plat::COMMTIMEOUTS timeouts{5, 0, 100, multiplier, constant};
    if (!Control(world, open, plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts)) {
        plat::det::FailRun("the time-outs were refused");
    }
}

bool WritePending(const explore::ModelWorld& world) {
    DeviceContext* ctx = world.Ctx();
    plat::EnterCriticalSection(&ctx->sendLock);
    const uint32_t pending = ctx->pendingWriteLength;
    plat::LeaveCriticalSection(&ctx->sendLock);
    return pending != 0;
}

// What happens while the write under test waits as the pending write.
enum class Meanwhile { Nothing, ThirdWrite, Reset, Removal, Close, TransmitAbort, TransmitClear };

// What the card sent in the end.
enum class Sent {
    TheWrites,    // every byte of the ring's write and the write under test, in order
    TheRingOnly,  // the ring's write, none of the write under test
    LessThanTheRing,
};

struct WriteCase {
    const char* name;
    uint32_t multiplier, constant;  // the write time-outs (both 0: none)
    uint32_t ringFill;              // bytes written first, to fill the ring (0: the write finds it idle)
    uint32_t count;                 // the write under test
    Meanwhile meanwhile;
    uint32_t meanwhileAfterMs;  // after the write began to wait
    uint32_t expected;          // what the write returns
    double atLeastMs, atMostMs;
    Sent sent;
    bool laterWriteTaken;  // a write of 20 bytes afterwards is taken
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// The default write time-outs: no multiplier, 5 000 000 ms.
constexpr uint32_t kDefaultConstant = 5000000;

// A pending write is refilled once the ring has drained, 709 ms after the
// ring's write: the rows that end it otherwise do so before that. The
// write the engine finds idle costs its register accesses, under 2 ms.
constexpr WriteCase kWriteCases[] = {
    {"IdleEngineTakesTheWholeWriteAtOnce", 0, kDefaultConstant, 0, 100, Meanwhile::Nothing, 0, 100, 0, 5,
     Sent::TheWrites, true},
    // 4096 bytes take 711 ms on the wire: the write does not wait for them.
    {"ExactlyAFullRingIsTakenAtOnce", 0, kDefaultConstant, 0, kRing, Meanwhile::Nothing, 0, kRing, 0, 5,
     Sent::TheWrites, true},
    {"MoreThanARingIsRefused", 0, kDefaultConstant, 0, kRing + 1, Meanwhile::Nothing, 0, kWriteFailed, 0, 5,
     Sent::TheWrites, true},
    {"SecondWriteWaitsAndIsRefilledWhenTheRingDrains", 0, kDefaultConstant, kRing, 3000, Meanwhile::Nothing, 0, 3000,
     700, 720, Sent::TheWrites, true},
    {"WithoutWriteTimeoutsTheWriterWaitsUntilRefilled", 0, 0, kRing, 1000, Meanwhile::Nothing, 0, 1000, 700, 720,
     Sent::TheWrites, true},
    {"TimedOutWriteReturnsFailureAndIsNeverSent", 0, 50, kRing, 500, Meanwhile::Nothing, 0, kWriteFailed, 50, 60,
     Sent::TheRingOnly, true},
    // 500 bytes with 20 ms each and 50 more: 10 050 ms, past the refill
    // (the constant alone would end the write before it).
    {"MultiplierCountsPerByteWritten", 20, 50, kRing, 500, Meanwhile::Nothing, 0, 500, 700, 720, Sent::TheWrites, true},
    {"ThirdWriteWhileOneWaitsIsRefusedAtOnce", 0, kDefaultConstant, kRing, 1000, Meanwhile::ThirdWrite, 50, 1000, 700,
     720, Sent::TheWrites, true},
    // The reset holds the card for its latch time before it ends the write.
    {"CardResetEndsItAsFailed", 0, kDefaultConstant, kRing, 1000, Meanwhile::Reset, 50, kWriteFailed, 350, 450,
     Sent::LessThanTheRing, true},
    {"RemovalEndsItAsFailed", 0, kDefaultConstant, kRing, 1000, Meanwhile::Removal, 50, kWriteFailed, 50, 70,
     Sent::LessThanTheRing, false},
    {"CloseEndsItAsFailed", 0, kDefaultConstant, kRing, 1000, Meanwhile::Close, 50, kWriteFailed, 50, 70,
     Sent::LessThanTheRing, false},
    // A purge that ends the waiting write reports how much of it entered
    // the send queue: none here, since the ring still held the first write.
    {"TransmitAbortReturnsTheBytesQueuedSoFar", 0, kDefaultConstant, kRing, 1000, Meanwhile::TransmitAbort, 50, 0, 50,
     70, Sent::TheRingOnly, true},
    {"TransmitClearReturnsTheBytesQueuedSoFar", 0, kDefaultConstant, kRing, 1000, Meanwhile::TransmitClear, 50, 0, 50,
     70, Sent::LessThanTheRing, true},
};

struct WriteOutcome {
    bool ran = false;
    bool waited = true;  // the write under test became the pending write (when the ring was full)
    uint32_t result = 0;
    double tookMs = 0;
    bool thirdRefused = true;
    uint32_t queuedAfterClear = 0;
    bool laterTaken = false;
    Bytes sent;
};

void DoMeanwhile(const WriteCase& c, explore::ModelWorld& world, uintptr_t open, WriteOutcome& outcome, bool& closed) {
    const Bytes third = Sequence(10, 2);
    uint32_t flags = 0;
    switch (c.meanwhile) {
        case Meanwhile::Nothing:
            return;
        case Meanwhile::ThirdWrite:
            outcome.thirdRefused = world.Device().Write(open, third.data(), 10) == kWriteFailed;
            return;
        case Meanwhile::Reset:
            if (!Control(world, open, IOCTL_OSKRA_RESET, nullptr, 0)) plat::det::FailRun("the reset was refused");
            return;
        case Meanwhile::Removal:
            if (!world.Socket().RemoveCard()) plat::det::FailRun("the card could not be removed");
            return;
        case Meanwhile::Close:
            world.Device().Close(open);
            closed = true;
            return;
        case Meanwhile::TransmitAbort:
            flags = plat::PURGE_TXABORT;
            break;
        case Meanwhile::TransmitClear:
            flags = plat::PURGE_TXCLEAR;
            break;
    }
    if (!Control(world, open, plat::IOCTL_SERIAL_PURGE, &flags, sizeof flags)) plat::det::FailRun("purge refused");
}

WriteOutcome RunRow(const WriteCase& c, uint64_t seed) {
    WriteOutcome outcome;
    outcome.ran = RunCalm(c.name, seed, [&](explore::ModelWorld& world, uintptr_t open) {
        SetWriteTimeouts(world, open, c.multiplier, c.constant);
        const Bytes ring = Sequence(c.ringFill, 0);
        const Bytes bytes = Sequence(c.count, 100);
        // The open reset the card: the first write waits out the settle time.
        if (c.ringFill > 0 && world.Device().Write(open, ring.data(), c.ringFill) != c.ringFill) {
            plat::det::FailRun("the write that fills the ring was not taken");
        }
        // Past the settle time by more than a step of a coarse tick.
        if (c.ringFill == 0) plat::Sleep(kSettleTimeMs + 20);
        sim::Thread writer([&] {
            const uint64_t start = plat::det::VirtualMicros();
            outcome.result = world.Device().Write(open, bytes.data(), c.count);
            outcome.tookMs = static_cast<double>(plat::det::VirtualMicros() - start) / 1000.0;
        });
        bool closed = false;
        if (c.ringFill > 0) {
            outcome.waited = PollUntil(1000, [&] { return WritePending(world); });
            plat::Sleep(c.meanwhileAfterMs);
            DoMeanwhile(c, world, open, outcome, closed);
            if (c.meanwhile == Meanwhile::TransmitClear)
                outcome.queuedAfterClear = CommStatus(world, open).ComStat.cbOutQue;
        }
        writer.join();
        if (!closed && world.Socket().CardPresent()) {
            // Once the ring has drained; after a reset the next write waits
            // out the settle time first.
            PollUntil(5000, [&] { return CommStatus(world, open).ComStat.cbOutQue == 0; });
            const Bytes later = Sequence(20, 50);
            outcome.laterTaken = world.Device().Write(open, later.data(), 20) == 20u;
        }
        // Far more than the ring and the write take to leave the card.
        plat::Sleep(3000);
        outcome.sent = world.Record().toModule;
        if (!closed) world.Device().Close(open);
    });
    return outcome;
}

class WriteTimeoutRules : public ::testing::TestWithParam<WriteCase> {};

// A few seeds: each orders the writers, the purger and the model's tasks
// differently among equals.
TEST_P(WriteTimeoutRules, WriteEndsAsItsTimeoutsSay) {
    const WriteCase& c = GetParam();
    const Bytes ring = Sequence(c.ringFill, 0);
    const Bytes bytes = Sequence(c.count, 100);
    const Bytes later = Sequence(20, 50);
    for (uint64_t seed : {1u, 3u, 5u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const WriteOutcome outcome = RunRow(c, seed);
        ASSERT_TRUE(outcome.ran);
        ASSERT_TRUE(outcome.waited) << "the write did not wait as the pending write";
        EXPECT_EQ(outcome.result, c.expected);
        EXPECT_GE(outcome.tookMs, c.atLeastMs);
        EXPECT_LE(outcome.tookMs, c.atMostMs);
        EXPECT_TRUE(outcome.thirdRefused) << "a third write was taken while one waited";
        EXPECT_EQ(outcome.queuedAfterClear, 0u) << "the clear left bytes in the send queue";
        EXPECT_EQ(outcome.laterTaken, c.laterWriteTaken) << "the write afterwards";

        Bytes expected = ring;
        if (c.sent == Sent::TheWrites && c.expected != kWriteFailed) {
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        // The bytes the card sent of the write afterwards come last.
        Bytes sent = outcome.sent;
        if (outcome.laterTaken && sent.size() >= later.size() &&
            Bytes(sent.end() - static_cast<std::ptrdiff_t>(later.size()), sent.end()) == later) {
            sent.resize(sent.size() - later.size());
        } else if (outcome.laterTaken) {
            ADD_FAILURE() << "the write afterwards did not leave the card last";
        }
        if (c.sent == Sent::LessThanTheRing) {
            EXPECT_LT(sent.size(), ring.size()) << "the ended write's bytes, or the cleared ones, went out";
            EXPECT_TRUE(std::equal(sent.begin(), sent.end(), ring.begin())) << "the card sent bytes out of order";
        } else {
            EXPECT_EQ(sent, expected) << "bytes of a failed or purged write went out, or bytes were lost";
        }
    }
}

std::string WriteCaseName(const ::testing::TestParamInfo<WriteCase>& row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(Settings, WriteTimeoutRules, ::testing::ValuesIn(kWriteCases), WriteCaseName);

// The first write after a card reset waits out the settle time, holding
// nothing meanwhile; later ones do not wait.
TEST(WritingAfterReset, FirstWriteWaitsOutTheSettleTimeAndLaterOnesDoNot) {
    for (uint64_t seed : {1u, 3u, 5u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        double firstMs = 0, secondMs = 0;
        uint32_t first = 0, second = 0;
        const bool ran = RunCalm("FirstWriteWaitsOutTheSettleTime", seed,
                                 [&](explore::ModelWorld& world, uintptr_t open) {
                                     if (!Control(world, open, IOCTL_OSKRA_RESET, nullptr, 0))
                                         plat::det::FailRun("the reset was refused");
                                     const Bytes bytes = Sequence(10, 0);
                                     uint64_t start = plat::det::VirtualMicros();
                                     first = world.Device().Write(open, bytes.data(), 10);
                                     firstMs = static_cast<double>(plat::det::VirtualMicros() - start) / 1000.0;
                                     start = plat::det::VirtualMicros();
                                     second = world.Device().Write(open, bytes.data(), 10);
                                     secondMs = static_cast<double>(plat::det::VirtualMicros() - start) / 1000.0;
                                     world.Device().Close(open);
                                 });
        ASSERT_TRUE(ran);
        EXPECT_EQ(first, 10u);
        EXPECT_EQ(second, 10u);
        // The tick the settle time counts may move in coarse steps.
        EXPECT_GE(firstMs, kSettleTimeMs - 20.0);
        EXPECT_LE(firstMs, kSettleTimeMs + 20.0);
        EXPECT_LT(secondMs, 2.0);
    }
}

}  // namespace
}  // namespace serial_test
