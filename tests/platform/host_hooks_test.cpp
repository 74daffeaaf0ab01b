// The host backend's own hooks: the tick setting, the debug sink, in-process
// modules, fault injection, thread priorities by id, where TerminateThread
// stops a thread that is running code of its own, and the register window.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform_test_support.h"

namespace {

using namespace plat;
using platform_test::AwaitWaiters;
using platform_test::JoinThread;
using platform_test::StartThread;
using platform_test::Wide;

// ---- Tick. ----

TEST(Tick, SetTickCountStartsTheCountThere) {
    host::SetTickCount(1000);
    const uint32_t now = GetTickCount();
    EXPECT_GE(now, 1000u);
    EXPECT_LT(now, 1000u + 5000u);
}

TEST(Tick, CountWrapsThroughZeroAfterTheTop) {
    constexpr uint32_t kStart = 0xFFFFFFF0u;
    host::SetTickCount(kStart);
    EXPECT_LT(GetTickCount() - kStart, 1000u) << "the count goes on from where it was set";
    Sleep(40);
    const uint32_t after = GetTickCount();
    EXPECT_LT(after, kStart) << "the count went through zero";
    EXPECT_GE(after - kStart, 40u);  // elapsed time is the unsigned difference
    EXPECT_GT(static_cast<int32_t>(after - kStart), 0) << "after is later than the start";
}

TEST(TickStartSetting, StartsTheCountFromTheEnvironment) {
    const char* setting = std::getenv("BTCARD_TICK_START");
    if (setting == nullptr) GTEST_SKIP() << "runs under BTCARD_TICK_START (see CMakeLists.txt)";
    const uint32_t start = static_cast<uint32_t>(std::strtoul(setting, nullptr, 0));
    EXPECT_LT(GetTickCount() - start, 60000u);
}

// ---- Debug output. ----

class CapturedDebugOutput : public ::testing::Test {
protected:
    void SetUp() override {
        host::SetDebugSink([this](const std::u16string& text) { messages_.push_back(text); });
    }
    void TearDown() override { host::SetDebugSink(nullptr); }
    std::vector<std::u16string> messages_;
};

TEST_F(CapturedDebugOutput, EachMessageArrivesExactlyAsSent) {
    const std::u16string first = Wide("KVZ_Init: start\r\n");
    const std::u16string second = u"\u00e5\u00e4\u00f6 \U0001F600";
    OutputDebugString(first.c_str());
    OutputDebugString(second.c_str());
    OutputDebugString(u"");
    ASSERT_EQ(messages_.size(), 3u);
    EXPECT_EQ(messages_[0], first);
    EXPECT_EQ(messages_[1], second);
    EXPECT_EQ(messages_[2], u"");
}

TEST(DebugOutput, DefaultSinkWritesUtf8ToStandardError) {
    ::testing::internal::CaptureStderr();
    OutputDebugString(u"caf\u00e9\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "caf\xc3\xa9\n");
}

// ---- In-process modules. ----

int Answer() { return 42; }

struct AttachLog {
    std::vector<uint32_t> reasons;
    BOOL answer = kTrue;
};
AttachLog* gAttachLog = nullptr;

BOOL LoggingAttach(Handle, uint32_t reason, void*) {
    gAttachLog->reasons.push_back(reason);
    return reason == DLL_PROCESS_ATTACH ? gAttachLog->answer : kTrue;
}

class RegisteredModule : public ::testing::Test {
protected:
    void SetUp() override {
        gAttachLog = &log_;
        name_ = Wide("PLATTEST_") + Wide(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                Wide(".DLL");
    }
    void TearDown() override {
        host::UnregisterModule(name_);
        gAttachLog = nullptr;
    }
    void Register(bool withAnswer) {
        const ExportEntry exports[] = {{"Answer", reinterpret_cast<void*>(&Answer)}};
        host::RegisterModule(name_, exports, withAnswer ? 1 : 0, LoggingAttach);
    }

    AttachLog log_;
    std::u16string name_;
};

TEST_F(RegisteredModule, AttachRunsAtTheFirstLoadAndDetachAtTheLastRelease) {
    Register(true);
    Handle first = LoadLibrary(name_.c_str());
    Handle second = LoadLibrary(name_.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_EQ(log_.reasons, std::vector<uint32_t>{DLL_PROCESS_ATTACH});
    EXPECT_EQ(FreeLibrary(first), kTrue);
    EXPECT_EQ(log_.reasons.size(), 1u);
    EXPECT_EQ(FreeLibrary(second), kTrue);
    EXPECT_EQ(log_.reasons, (std::vector<uint32_t>{DLL_PROCESS_ATTACH, DLL_PROCESS_DETACH}));
    SetLastError(0);
    EXPECT_EQ(FreeLibrary(first), kFalse);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(RegisteredModule, RefusedAttachIsFollowedByDetachAtOnce) {
    Register(true);
    log_.answer = kFalse;
    SetLastError(0);
    EXPECT_EQ(LoadLibrary(name_.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), 1114u);  // ERROR_DLL_INIT_FAILED
    EXPECT_EQ(log_.reasons, (std::vector<uint32_t>{DLL_PROCESS_ATTACH, DLL_PROCESS_DETACH}));
    // A later load tries the attach again.
    log_.answer = kTrue;
    Handle module = LoadLibrary(name_.c_str());
    EXPECT_NE(module, nullptr);
    FreeLibrary(module);
}

TEST_F(RegisteredModule, NameWithoutExtensionMeansDll) {
    Register(true);
    std::u16string bare = name_.substr(0, name_.size() - 4);
    Handle module = LoadLibrary(bare.c_str());
    EXPECT_NE(module, nullptr);
    FreeLibrary(module);
}

TEST_F(RegisteredModule, RegisteringAgainGivesTheNextLoadTheNewModule) {
    Register(true);
    Handle old = LoadLibrary(name_.c_str());
    ASSERT_NE(old, nullptr);
    Register(false);
    Handle fresh = LoadLibrary(name_.c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(GetProcAddress(fresh, "Answer"), nullptr);
    EXPECT_NE(GetProcAddress(old, "Answer"), nullptr);  // handles given out keep working
    FreeLibrary(old);
    FreeLibrary(fresh);
}

// ---- Fault injection. ----

struct FaultCase {
    const char* name;
    void (*arm)(int skip);
    bool (*attempt)();  // true when the call succeeded (and is undone)
};

bool TryLocalAlloc() {
    void* memory = LocalAlloc(LPTR, 16);
    LocalFree(memory);
    return memory != nullptr;
}

bool TryCreateEvent() {
    Handle event = CreateEvent(kFalse, kFalse, nullptr);
    if (event != nullptr) CloseHandle(event);
    return event != nullptr;
}

bool TryCreateThread() {
    Handle thread = StartThread([] { return 0u; });
    if (thread != nullptr) JoinThread(thread);
    return thread != nullptr;
}

class InjectedFault : public ::testing::TestWithParam<FaultCase> {
protected:
    void TearDown() override { GetParam().arm(-1); }
};

TEST_P(InjectedFault, FailsExactlyTheCallAfterTheSkippedOnes) {
    GetParam().arm(2);
    EXPECT_TRUE(GetParam().attempt());
    EXPECT_TRUE(GetParam().attempt());
    SetLastError(0);
    EXPECT_FALSE(GetParam().attempt());
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(GetParam().attempt());
}

TEST_P(InjectedFault, NegativeCountSwitchesItOff) {
    GetParam().arm(0);
    GetParam().arm(-1);
    EXPECT_TRUE(GetParam().attempt());
}

INSTANTIATE_TEST_SUITE_P(Host, InjectedFault,
                         ::testing::Values(FaultCase{"LocalAlloc", host::FailLocalAllocAfter, TryLocalAlloc},
                                           FaultCase{"CreateEvent", host::FailCreateEventAfter, TryCreateEvent},
                                           FaultCase{"CreateThread", host::FailCreateThreadAfter,
                                                     TryCreateThread}),
                         [](const ::testing::TestParamInfo<FaultCase>& row) { return row.param.name; });

// ---- Threads. ----

TEST(HostThread, PriorityIsVisibleByThreadId) {
    Handle gate = CreateEvent(kTrue, kFalse, nullptr);
    Handle raised = CreateEvent(kTrue, kFalse, nullptr);
    uint32_t id = 0;
    Handle thread = StartThread(
        [gate, raised] {
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
            SetEvent(raised);
            WaitForSingleObject(gate, INFINITE);
            return 0u;
        },
        &id);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(raised, platform_test::kJoinTimeoutMs), WAIT_OBJECT_0);
    EXPECT_EQ(host::ThreadPriorityOf(id), THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_EQ(host::ThreadPriorityOf(GetCurrentThreadId()), GetThreadPriority(GetCurrentThread()));
    SetEvent(gate);
    JoinThread(thread);
    CloseHandle(gate);
    CloseHandle(raised);
}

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

// A 64-byte region whose reads answer offset + 0x40 and whose writes are
// recorded.
class MappedRegion : public ::testing::Test {
protected:
    void SetUp() override {
        host::RegisterRegion region;
        region.read = [](uint32_t offset) { return static_cast<uint8_t>(offset + 0x40); };
        region.write = [this](uint32_t offset, uint8_t value) { writes_.push_back({offset, value}); };
        base_ = host::MapRegisterRegion(64, region);
        ASSERT_NE(base_, nullptr);
    }
    void TearDown() override {
        if (base_ != nullptr) host::UnmapRegisterRegion(base_);
    }

    volatile uint8_t* base_ = nullptr;
    std::vector<std::pair<uint32_t, uint8_t>> writes_;
};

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

TEST_F(MappedRegion, PlainAccessToTheRegionIsNotPossible) {
    // A plain access would crash; the guarded copy proves the pages are
    // neither readable nor writable.
    uint8_t byte = 0;
    EXPECT_EQ(CopyFromCaller(&byte, const_cast<uint8_t*>(base_), 1), kFalse);
    EXPECT_EQ(CopyToCaller(const_cast<uint8_t*>(base_), &byte, 1), kFalse);
}

TEST_F(MappedRegion, UnmappedRegionReadsAllOnesAndDropsWrites) {
    volatile uint8_t* stale = base_;
    host::UnmapRegisterRegion(base_);
    base_ = nullptr;
    EXPECT_EQ(ReadRegisterUchar(stale + 5), 0xFF);
    WriteRegisterUchar(stale + 5, 0x12);
    EXPECT_TRUE(writes_.empty());
}

TEST_F(MappedRegion, AddressOutsideEveryRegionIsPlainMemory) {
    volatile uint8_t plain[4] = {1, 2, 3, 4};
    EXPECT_EQ(ReadRegisterUchar(plain + 2), 3);
    WriteRegisterUchar(plain + 1, 0x99);
    EXPECT_EQ(plain[1], 0x99);
    EXPECT_TRUE(writes_.empty());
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
    host::RegisterRegion region;
    region.read = [](uint32_t) -> uint8_t { throw StructuredException{0xE0000001u, 0}; };
    volatile uint8_t* base = host::MapRegisterRegion(8, region);
    ASSERT_NE(base, nullptr);
    EXPECT_THROW(ReadRegisterUchar(base), StructuredException);
    host::UnmapRegisterRegion(base);  // returns: the access is no longer counted
    EXPECT_EQ(ReadRegisterUchar(base), 0xFF);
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
