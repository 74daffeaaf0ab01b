// The register window hooks of the Win32 backend (platform/win32.h): a card
// model's region is served by its handlers, in this module and, through the
// access export, for the other modules of the process.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/win32.h"
#include "tests/platform/recording_region.h"

namespace {

using namespace plat;

class Win32MappedRegion : public platform_test::RecordingRegion {};

TEST_F(Win32MappedRegion, AccessesReachTheHandlersWithTheOffset) {
    EXPECT_EQ(ReadRegisterUchar(base_ + 0x21), 0x61);
    WriteRegisterUchar(base_ + 0x30, 0x85);
    ASSERT_EQ(writes_.size(), 1u);
    EXPECT_EQ(writes_[0], (std::pair<uint32_t, uint8_t>{0x30, 0x85}));
}

TEST_F(Win32MappedRegion, RegionIsNotPlainMemory) { ExpectNoPlainAccess(); }

TEST_F(Win32MappedRegion, AccessExportServesThisModulesRegionsOnly) {
    uint8_t value = 0;
    EXPECT_EQ(BtcardRegisterWindowAccess(base_ + 2, kFalse, &value), kTrue);
    EXPECT_EQ(value, 0x42);
    value = 0x17;
    EXPECT_EQ(BtcardRegisterWindowAccess(base_ + 3, kTrue, &value), kTrue);
    EXPECT_EQ(writes_.back(), (std::pair<uint32_t, uint8_t>{3, 0x17}));
    volatile uint8_t plain = 0;
    EXPECT_EQ(BtcardRegisterWindowAccess(&plain, kFalse, &value), kFalse);
}

TEST_F(Win32MappedRegion, UnmappedRegionReadsAllOnesAndDropsWrites) {
    ExpectUnmappedRegionReadsAllOnesAndDropsWrites();
}

TEST_F(Win32MappedRegion, RunsAreServedInOrderByTheRunHandlerOrByteByByte) {
    uint8_t read[3] = {};
    ReadRegisterBufferUchar(base_ + 61, read, 3);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 3), (std::vector<uint8_t>{0x7D, 0x7E, 0x7F}));
    const uint8_t bytes[2] = {0x5A, 0xA5};
    WriteRegisterBufferUchar(base_ + 8, bytes, 2);
    EXPECT_EQ(writes_, (std::vector<std::pair<uint32_t, uint8_t>>{{8, 0x5A}, {9, 0xA5}}));

    std::vector<uint8_t> run;
    host::RegisterRegion region;
    region.writeRun = [&run](uint32_t offset, const uint8_t* values, uint32_t count) {
        run.push_back(static_cast<uint8_t>(offset));
        run.insert(run.end(), values, values + count);
    };
    volatile uint8_t* other = host::MapRegisterRegion(16, region);
    ASSERT_NE(other, nullptr);
    WriteRegisterBufferUchar(other + 4, bytes, 2);
    EXPECT_EQ(run, (std::vector<uint8_t>{4, 0x5A, 0xA5}));
    host::UnmapRegisterRegion(other);
}

TEST(Win32RegisterWindow, AddressOutsideEveryRegionIsPlainMemory) {
    volatile uint8_t plain[4] = {1, 2, 3, 4};
    EXPECT_EQ(ReadRegisterUchar(plain + 2), 3);
    WriteRegisterUchar(plain + 1, 0x99);
    EXPECT_EQ(plain[1], 0x99);
}

TEST(Win32RegisterWindow, HandlerThatThrowsLeavesTheRegionUnmappable) {
    platform_test::ExpectAThrowingHandlerLeavesTheRegionUnmappable();
}

}  // namespace
