// A 64-byte register region of the test's own, mapped through the register
// window hooks (platform/host.h) that both backends serve: its reads answer
// offset + 0x40 and its writes are kept in order. The backends' register
// window tests each name a fixture of their own over it, and share the
// checks below.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace platform_test {

class RecordingRegion : public ::testing::Test {
protected:
    void SetUp() override {
        plat::host::RegisterRegion region;
        region.read = [](uint32_t offset) { return static_cast<uint8_t>(offset + 0x40); };
        region.write = [this](uint32_t offset, uint8_t value) { writes_.emplace_back(offset, value); };
        base_ = plat::host::MapRegisterRegion(64, region);
        ASSERT_NE(base_, nullptr);
    }
    void TearDown() override {
        if (base_ != nullptr) plat::host::UnmapRegisterRegion(base_);
    }

    // A plain access would crash; the guarded copy proves the pages neither
    // readable nor writable.
    void ExpectNoPlainAccess() {
        uint8_t byte = 0;
        EXPECT_EQ(plat::CopyFromCaller(&byte, const_cast<uint8_t*>(base_), 1), plat::kFalse);
        EXPECT_EQ(plat::CopyToCaller(const_cast<uint8_t*>(base_), &byte, 1), plat::kFalse);
    }

    // Unmaps the region: its addresses then read 0xFF and drop writes, and
    // the handlers see nothing.
    void ExpectUnmappedRegionReadsAllOnesAndDropsWrites() {
        volatile uint8_t* stale = base_;
        plat::host::UnmapRegisterRegion(base_);
        base_ = nullptr;
        EXPECT_EQ(plat::ReadRegisterUchar(stale + 5), 0xFF);
        plat::WriteRegisterUchar(stale + 5, 0x12);
        EXPECT_TRUE(writes_.empty());
    }

    volatile uint8_t* base_ = nullptr;
    std::vector<std::pair<uint32_t, uint8_t>> writes_;
};

// A region whose read handler throws: the access ends with the exception,
// and the region can still be unmapped (the access is no longer counted
// once it has ended), after which its addresses read 0xFF.
inline void ExpectAThrowingHandlerLeavesTheRegionUnmappable() {
    plat::host::RegisterRegion region;
    region.read = [](uint32_t) -> uint8_t { throw plat::StructuredException{0xE0000001u, 0}; };
    volatile uint8_t* base = plat::host::MapRegisterRegion(8, region);
    ASSERT_NE(base, nullptr);
    EXPECT_THROW(plat::ReadRegisterUchar(base), plat::StructuredException);
    plat::host::UnmapRegisterRegion(base);
    EXPECT_EQ(plat::ReadRegisterUchar(base), 0xFF);
}

}  // namespace platform_test
