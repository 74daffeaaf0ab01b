// The read time-out table (tests/serial/read_timeout_cases.h) in virtual
// time: the driver loaded by the device manager on the card model, every
// thread of both, the reader and the module's sender a task of the
// deterministic scheduler (tests/explore/model_world.h). The schedule is a
// calm machine's: one processor, the clock moving only when every task
// waits, so that each read lasts exactly what the driver's waits make it,
// and the rows cost no wall-clock time. The tick the driver reads
// (plat::GetTickCount) is the virtual clock, set just below 2^32 for the
// rows that cross the wrap.
#include <gtest/gtest.h>

#include <vector>

#include "device/device_context.h"
#include "platform/constants.h"
#include "platform/deterministic.h"
#include "platform/platform.h"
#include "platform/serial_records.h"
#include "platform/test_seam.h"
#include "sim/sim_threads.h"
#include "tests/explore/model_world.h"
#include "tests/serial/read_timeout_cases.h"
#include "tests/serial/virtual_time/calm_run.h"

namespace serial_test {
namespace {

using Bytes = std::vector<uint8_t>;

// What one read of a row did, in virtual milliseconds.
struct ReadOutcome {
    bool ran = false;
    bool queued = true;  // the bytes meant to be queued before the read were
    uint32_t got = 0;
    double tookMs = 0;
    uint32_t tickBefore = 0, tickAfter = 0;  // the driver's tick count around the read
    Bytes buffer;
};

ReadOutcome RunRow(const ReadCase& c, bool acrossTickWrap, uint64_t seed) {
    ReadOutcome outcome;
    outcome.ran = RunCalm(c.name, seed, [&](explore::ModelWorld& world, uintptr_t open) {
        world.SetReadTimeouts(open, c.interval, c.multiplier, c.constant);
        if (c.queuedBefore > 0) {
            world.Module().SendToCard(Sequence(c.queuedBefore, 0x04));
            outcome.queued = PollUntil(5000, [&] { return CommStatus(world, open).ComStat.cbInQue >= c.queuedBefore; });
        }
        if (acrossTickWrap) plat::host::SetTickCount(kTickJustBelowTheWrap);
        // The bytes arrive during the read, counted from the moment it waits.
        sim::Thread sender;
        if (c.arriving > 0) {
            sender = sim::Thread([&] {
                PollUntil(10000, [&] { return world.Ctx()->readWanted.load() != 0; });
                plat::Sleep(c.arriveAfterMs);
                world.Module().SendToCard(Sequence(c.arriving, 0x04));
            });
        }
        outcome.buffer.assign(c.count + 16, 0xEE);
        const uint64_t start = plat::det::VirtualMicros();
        outcome.tickBefore = plat::GetTickCount();
        outcome.got = world.Device().Read(open, outcome.buffer.data(), c.count);
        outcome.tickAfter = plat::GetTickCount();
        outcome.tookMs = static_cast<double>(plat::det::VirtualMicros() - start) / 1000.0;
        if (sender.joinable()) sender.join();
        world.Device().Close(open);
    });
    return outcome;
}

class ReadTimeoutRules : public ::testing::TestWithParam<ReadRow> {};

// A few seeds: each orders the reader, the sender and the model's tasks
// differently among equals.
TEST_P(ReadTimeoutRules, ReadEndsAsItsTimeoutsSay) {
    const ReadCase& c = std::get<0>(GetParam());
    for (uint64_t seed : {1u, 3u, 5u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const ReadOutcome outcome = RunRow(c, std::get<1>(GetParam()), seed);
        ASSERT_TRUE(outcome.ran);
        ASSERT_TRUE(outcome.queued) << "the module's bytes did not reach the receive queue";
        ExpectReadAsItsTimeoutsSay(c, outcome.got, outcome.tookMs, outcome.buffer);
        // A read of the wrap's rows that lasts past the wrap ends on a
        // smaller tick than it began on.
        const bool pastTheWrap = outcome.tookMs > 0xFFFFFFFFu - kTickJustBelowTheWrap + 1;
        if (std::get<1>(GetParam()) && pastTheWrap) {
            EXPECT_LT(outcome.tickAfter, outcome.tickBefore) << "the read did not cross the tick's wrap";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, ReadTimeoutRules,
                         ::testing::Combine(::testing::ValuesIn(kReadCases), ::testing::Bool()), ReadCaseName);

}  // namespace
}  // namespace serial_test
