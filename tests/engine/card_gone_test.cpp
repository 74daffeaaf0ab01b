// The card pulled while the driver's interrupt service runs, with the
// interrupt line held low or floating afterwards: the service reads 0xFF
// from that moment on and must take none of it for data, status or a card
// that filled a buffer out of turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

#include "device/device_context.h"
#include "driver/card_services_client.h"
#include "engine/register_map.h"
#include "platform/platform.h"
#include "platform/serial_records.h"
#include "support/ring_buffer.h"
#include "tests/driver/driver_world.h"

namespace driver_test {
namespace {

const char kNotice[] = "Card is removed or we have other HW/Driver problems. Greetings from down under.";

struct GoneCase {
    const char* name;
    bool floating;
};
// Printed by its name, so the test names stay the same from build to build.
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class CardGoneInService : public InitialisedDevice, public ::testing::WithParamInterface<GoneCase> {
protected:
    void SetUp() override {
        InitialisedDevice::SetUp();
        if (HasFatalFailure()) return;
        Open();
    }
};

TEST_P(CardGoneInService, LeavesOnlyTheRemovalNoticeInTheStream) {
    // A first packet gets the stream in step (0xFF read now would be data).
    const Bytes packet = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    module_->SendToCard(packet);
    Bytes first(packet.size());
    ASSERT_EQ(Read(first.data(), static_cast<uint32_t>(first.size())), packet.size());
    ASSERT_EQ(first, packet);

    CardSocket().SetFloatingInterruptOnRemoval(GetParam().floating);
    CardSocket().PullCardAtNextStatusRead();
    const uint64_t callsBefore = Services().IsrCalls(0);
    // The service that takes the next packet finds the card gone after its
    // first status read.
    module_->SendToCard(packet);
    ASSERT_TRUE(WaitUntil([&] { return Ctx()->cardPresent == 0; }, milliseconds(5000)));
    const uint64_t expectedCalls = callsBefore + (GetParam().floating ? 2 : 1);
    ASSERT_TRUE(WaitUntil([&] { return Services().IsrCalls(0) >= expectedCalls; }, milliseconds(5000)));

    // Whatever the service read after the pull was 0xFF; none of it is data.
    char text[2 * kRemovalNoticeLength] = {};
    ASSERT_TRUE(WaitUntil([&] { return InQueue() >= kRemovalNoticeLength; }, milliseconds(5000)));
    EXPECT_EQ(Read(text, sizeof text), kRemovalNoticeLength);
    EXPECT_STREQ(text, kNotice);
    EXPECT_EQ(Ctx()->hwOverrunCount.load(), 0u);
    const std::vector<uint8_t> auxWrites = CardSocket().Trace().WritesTo(AUX_CTRL);
    EXPECT_EQ(std::count(auxWrites.begin(), auxWrites.end(), 0x84), 1) << "only open's reset";
    EXPECT_EQ(Services().IsrCalls(0), expectedCalls);
}

INSTANTIATE_TEST_SUITE_P(Removal, CardGoneInService,
                         ::testing::Values(GoneCase{"LineHeldLow", false}, GoneCase{"LineFloats", true}),
                         [](const ::testing::TestParamInfo<GoneCase>& row) { return row.param.name; });

}  // namespace
}  // namespace driver_test
