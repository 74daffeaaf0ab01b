#include <gtest/gtest.h>

#include <vector>

#include "sim/h4.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds bytes one at a time, as a UART would, and keeps the packets.
struct Collected {
    H4Reassembler reassembler;
    std::vector<Bytes> packets;

    void Feed(const Bytes& bytes) {
        for (uint8_t b : bytes) {
            reassembler.Feed(b, [this](const Bytes& p) { packets.push_back(p); });
        }
    }
};

struct ShapeCase {
    const char* name;
    Bytes packet;
};

class H4PacketTypes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(H4PacketTypes, ReassemblesWholePacketFedByteByByte) {
    Collected c;
    c.Feed(GetParam().packet);
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0], GetParam().packet);
    EXPECT_FALSE(c.reassembler.MidPacket());
    EXPECT_EQ(c.reassembler.GarbageBytes(), 0u);
}

TEST_P(H4PacketTypes, HoldsPacketUntilItsLastByte) {
    Collected c;
    Bytes all = GetParam().packet;
    all.pop_back();
    c.Feed(all);
    EXPECT_TRUE(c.packets.empty());
    EXPECT_TRUE(c.reassembler.MidPacket());
    c.Feed({GetParam().packet.back()});
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0], GetParam().packet);
}

INSTANTIATE_TEST_SUITE_P(Table, H4PacketTypes,
                         ::testing::Values(ShapeCase{"Command", {0x01, 0x03, 0x0C, 0x01, 0x7E}},
                                           ShapeCase{"Acl", {0x02, 0x01, 0x20, 0x03, 0x00, 0xAA, 0xBB, 0xCC}},
                                           ShapeCase{"Sco", {0x03, 0x01, 0x00, 0x02, 0x11, 0x22}},
                                           ShapeCase{"Event", {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}},
                                           // The two top bits of the ISO length are flags, not length.
                                           ShapeCase{"Iso", {0x05, 0x01, 0x00, 0x02, 0xC0, 0x55, 0x66}}),
                         [](const ::testing::TestParamInfo<ShapeCase>& row) { return row.param.name; });

TEST(H4Reassembler, PacketWithEmptyPayloadEndsWithItsHeader) {
    Collected c;
    c.Feed({0x01, 0x03, 0x0C, 0x00});
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0], (Bytes{0x01, 0x03, 0x0C, 0x00}));
}

TEST(H4Reassembler, DropsAndCountsBytesThatBeginNoPacket) {
    Collected c;
    c.Feed({0x00, 0xFF, 0x7F, 0x80, 0x04, 0x0E, 0x01, 0x01, 0x06, 0x04, 0x0F, 0x00});
    ASSERT_EQ(c.packets.size(), 2u);
    EXPECT_EQ(c.packets[0], (Bytes{0x04, 0x0E, 0x01, 0x01}));
    EXPECT_EQ(c.packets[1], (Bytes{0x04, 0x0F, 0x00}));
    EXPECT_EQ(c.reassembler.GarbageBytes(), 5u);  // 00 FF 7F 80, then 06
    EXPECT_FALSE(c.reassembler.MidPacket());
}

TEST(H4Reassembler, KeepsPacketsInOrderAcrossOneFeed) {
    H4Reassembler r;
    std::vector<Bytes> packets;
    const Bytes stream = {0x04, 0x0E, 0x00, 0x02, 0x01, 0x00, 0x01, 0x00, 0x09, 0x01, 0x10, 0x00};
    r.Feed(stream.data(), stream.size(), [&](const Bytes& p) { packets.push_back(p); });
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], (Bytes{0x04, 0x0E, 0x00}));
    EXPECT_EQ(packets[1], (Bytes{0x02, 0x01, 0x00, 0x01, 0x00, 0x09}));
    EXPECT_TRUE(r.MidPacket());  // 01 10 00: the command's header is not whole yet
}

TEST(H4Reassembler, RefusesHeaderAboveTypesMaximumAndRescansItsBytes) {
    Collected c;
    // ACL announcing 0x0400 bytes (more than 1021): the 02 is noise; the
    // search restarts at the next byte and finds the event at 04.
    c.Feed({0x02, 0x04, 0x0E, 0x00, 0x04});
    EXPECT_EQ(c.reassembler.OversizedPackets(), 1u);
    c.Feed({0x01, 0x02, 0x03, 0x04});
    ASSERT_EQ(c.packets.size(), 2u);
    EXPECT_EQ(c.packets[0], (Bytes{0x04, 0x0E, 0x00}));
    EXPECT_EQ(c.packets[1], (Bytes{0x04, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(c.reassembler.GarbageBytes(), 1u);
}

TEST(H4Reassembler, ResetForgetsPartialPacketButKeepsCounts) {
    Collected c;
    c.Feed({0x00, 0x04, 0x0E, 0x04, 0x01});
    c.reassembler.Reset();
    EXPECT_FALSE(c.reassembler.MidPacket());
    EXPECT_EQ(c.reassembler.GarbageBytes(), 1u);
    c.Feed({0x04, 0x0F, 0x01, 0x00});
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0], (Bytes{0x04, 0x0F, 0x01, 0x00}));
}

TEST(H4Reassembler, UsesTheTableItIsGiven) {
    // A table with events only: commands are noise to it.
    static const H4PacketShape kEventsOnly[] = {{0x04, 2, 1, 1, 0xFF, 255, true}};
    H4Reassembler r(kEventsOnly, 1);
    std::vector<Bytes> packets;
    const Bytes stream = {0x01, 0x03, 0x0C, 0x00, 0x04, 0x0E, 0x00};
    r.Feed(stream.data(), stream.size(), [&](const Bytes& p) { packets.push_back(p); });
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], (Bytes{0x04, 0x0E, 0x00}));
    EXPECT_EQ(r.GarbageBytes(), 4u);
}

}  // namespace
}  // namespace sim
