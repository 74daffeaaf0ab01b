// The host backend's own answers beside the test seam: the default debug
// sink, where TerminateThread stops a thread that is running code of its
// own, threads not made by CreateThread, and the register window.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform_test_support.h"
#include "tests/platform/recording_region.h"

namespace {

using namespace plat;
using platform_test::AwaitWaiters;
using platform_test::JoinThread;
using platform_test::StartThread;
using platform_test::Wide;

// ---- Debug output. ----

TEST(DebugOutput, DefaultSinkWritesUtf8ToStandardError) {
    ::testing::internal::CaptureStderr();
    OutputDebugString(u"caf\u00e9\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "caf\xc3\xa9\n");
}

// ---- Threads. ----

// The host stops a thread only where that is harmless: one terminated while
// it runs code of its own ends at its next wait or sleep, with the code given
// to TerminateThread, and runs nothing after it.
TEST(HostThread, ThreadTerminatedWhileRunningEndsAtItsNextWait) {
    static std::atomic<bool> spinning{false};
    static std::atomic<bool> stopSpinning{false};
    static std::atomic<bool> ranOn{false};
    spinning = false;
    stopSpinning = false;
    ranOn = false;
    Handle thread = StartThread([] {
        spinning = true;
        while (!stopSpinning) {
        }
        Sleep(1);
        ranOn = true;
        return 2u;
    });
    ASSERT_NE(thread, nullptr);
    while (!spinning) Sleep(1);
    EXPECT_EQ(TerminateThread(thread, 77), kTrue);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT) << "still running its own code";
    stopSpinning = true;
    EXPECT_EQ(JoinThread(thread), 77u);
    Sleep(50);
    EXPECT_FALSE(ranOn.load());
}

TEST(HostThread, ThreadsNotMadeByCreateThreadHaveIdsAndQueues) {
    // gtest's main thread is such a thread.
    EXPECT_NE(GetCurrentThreadId(), 0u);
    Msg msg{};
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE) == kTrue) {
    }
    EXPECT_EQ(PostThreadMessage(GetCurrentThreadId(), WM_USER, 3, 0), kTrue);
    ASSERT_EQ(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE), kTrue);
    EXPECT_EQ(msg.wParam, 3u);
}

// ---- Register window. ----

class MappedRegion : public platform_test::RecordingRegion {};

TEST_F(MappedRegion, ReadsReachTheHandlerWithTheOffset) {
    EXPECT_EQ(ReadRegisterUchar(base_), 0x40);
    EXPECT_EQ(ReadRegisterUchar(base_ + 0x1F), 0x5F);
    EXPECT_EQ(ReadRegisterUchar(base_ + 63), 0x40 + 63);
}

TEST_F(MappedRegion, WritesReachTheHandlerWithTheOffset) {
    WriteRegisterUchar(base_ + 0x0F, 0xA5);
    WriteRegisterUchar(base_ + 2, 0x01);
    ASSERT_EQ(writes_.size(), 2u);
    EXPECT_EQ(writes_[0], (std::pair<uint32_t, uint8_t>{0x0F, 0xA5}));
    EXPECT_EQ(writes_[1], (std::pair<uint32_t, uint8_t>{2, 0x01}));
}

TEST_F(MappedRegion, PlainAccessToTheRegionIsNotPossible) { ExpectNoPlainAccess(); }

TEST_F(MappedRegion, UnmappedRegionReadsAllOnesAndDropsWrites) { ExpectUnmappedRegionReadsAllOnesAndDropsWrites(); }

TEST_F(MappedRegion, AddressOutsideEveryRegionIsPlainMemory) {
    volatile uint8_t plain[4] = {1, 2, 3, 4};
    EXPECT_EQ(ReadRegisterUchar(plain + 2), 3);
    WriteRegisterUchar(plain + 1, 0x99);
    EXPECT_EQ(plain[1], 0x99);
    EXPECT_TRUE(writes_.empty());
}

TEST_F(MappedRegion, RunsWithoutRunHandlersAreServedByteByByteInOrder) {
    uint8_t read[4] = {};
    ReadRegisterBufferUchar(base_ + 60, read, 4);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 4), (std::vector<uint8_t>{0x7C, 0x7D, 0x7E, 0x7F}));
    const uint8_t bytes[3] = {0x11, 0x22, 0x33};
    WriteRegisterBufferUchar(base_ + 2, bytes, 3);
    EXPECT_EQ(writes_, (std::vector<std::pair<uint32_t, uint8_t>>{{2, 0x11}, {3, 0x22}, {4, 0x33}}));

    volatile uint8_t* stale = base_;
    host::UnmapRegisterRegion(base_);
    base_ = nullptr;
    ReadRegisterBufferUchar(stale, read, 4);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 4), (std::vector<uint8_t>(4, 0xFF)));
    WriteRegisterBufferUchar(stale, bytes, 3);
    EXPECT_EQ(writes_.size(), 3u);

    volatile uint8_t plain[4] = {1, 2, 3, 4};
    ReadRegisterBufferUchar(plain + 1, read, 3);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 3), (std::vector<uint8_t>{2, 3, 4}));
    WriteRegisterBufferUchar(plain, bytes, 2);
    EXPECT_EQ(plain[0], 0x11);
    EXPECT_EQ(plain[1], 0x22);
}

TEST(RegisterWindow, RunsInsideARegionReachItsRunHandlersInOneCall) {
    std::vector<std::vector<uint8_t>> writeRuns;
    std::vector<uint32_t> runOffsets;
    int byteCalls = 0;
    host::RegisterRegion region;
    region.read = [&byteCalls](uint32_t) -> uint8_t {
        ++byteCalls;
        return 0;
    };
    region.write = [&byteCalls](uint32_t, uint8_t) { ++byteCalls; };
    region.readRun = [&runOffsets](uint32_t offset, uint8_t* values, uint32_t count) {
        runOffsets.push_back(offset);
        for (uint32_t i = 0; i < count; ++i) values[i] = static_cast<uint8_t>(0xA0 + offset + i);
    };
    region.writeRun = [&writeRuns, &runOffsets](uint32_t offset, const uint8_t* values, uint32_t count) {
        runOffsets.push_back(offset);
        writeRuns.emplace_back(values, values + count);
    };
    volatile uint8_t* base = host::MapRegisterRegion(32, region);
    ASSERT_NE(base, nullptr);

    const uint8_t bytes[16] = {15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    WriteRegisterBufferUchar(base + 16, bytes, 16);  // ends at the region's last byte
    uint8_t read[3] = {};
    ReadRegisterBufferUchar(base + 1, read, 3);
    ReadRegisterBufferUchar(base + 4, read, 0);  // an empty run calls nothing

    EXPECT_EQ(runOffsets, (std::vector<uint32_t>{16, 1}));
    ASSERT_EQ(writeRuns.size(), 1u);
    EXPECT_EQ(writeRuns[0], std::vector<uint8_t>(bytes, bytes + 16));
    EXPECT_EQ(std::vector<uint8_t>(read, read + 3), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(byteCalls, 0);
    host::UnmapRegisterRegion(base);
}

TEST(RegisterWindow, SeveralRegionsEachReachTheirOwnHandler) {
    std::vector<volatile uint8_t*> bases;
    for (int i = 0; i < 4; ++i) {
        host::RegisterRegion region;
        region.read = [i](uint32_t offset) { return static_cast<uint8_t>(i * 16 + offset); };
        bases.push_back(host::MapRegisterRegion(16, region));
        ASSERT_NE(bases.back(), nullptr);
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ReadRegisterUchar(bases[i] + 3), i * 16 + 3);
    for (volatile uint8_t* base : bases) host::UnmapRegisterRegion(base);
}

TEST(RegisterWindow, HandlerThatThrowsLeavesTheRegionUnmappable) {
    platform_test::ExpectAThrowingHandlerLeavesTheRegionUnmappable();
}

TEST(RegisterWindow, UnmapWaitsForAnAccessInFlight) {
    Handle inHandler = CreateEvent(kTrue, kFalse, nullptr);
    Handle release = CreateEvent(kTrue, kFalse, nullptr);
    std::atomic<bool> unmapped{false};
    std::atomic<bool> handlerSawUnmapped{false};
    host::RegisterRegion region;
    region.read = [&](uint32_t) {
        SetEvent(inHandler);
        WaitForSingleObject(release, INFINITE);
        handlerSawUnmapped = unmapped.load();
        return static_cast<uint8_t>(0x77);
    };
    volatile uint8_t* base = host::MapRegisterRegion(64, region);
    ASSERT_NE(base, nullptr);
    Handle reader = StartThread([base] { return static_cast<uint32_t>(ReadRegisterUchar(base + 1)); });
    ASSERT_EQ(WaitForSingleObject(inHandler, platform_test::kJoinTimeoutMs), WAIT_OBJECT_0);
    Handle unmapper = StartThread([&unmapped, base] {
        host::UnmapRegisterRegion(base);
        unmapped = true;
        return 0u;
    });
    ASSERT_NE(unmapper, nullptr);
    EXPECT_EQ(WaitForSingleObject(unmapper, 30), WAIT_TIMEOUT);  // held up by the access
    SetEvent(release);
    EXPECT_EQ(JoinThread(reader), 0x77u);
    EXPECT_EQ(JoinThread(unmapper), 0u);
    EXPECT_FALSE(handlerSawUnmapped.load());
    EXPECT_EQ(ReadRegisterUchar(base + 1), 0xFF);
    CloseHandle(inHandler);
    CloseHandle(release);
}

}  // namespace
