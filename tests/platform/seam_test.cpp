// The test seam (platform/test_seam.h), which both backends offer: the tick
// setting, the debug sink, in-process modules, fault injection and thread
// priorities by id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/constants.h"
#include "platform/platform.h"
#include "platform/test_seam.h"
#include "platform_test_support.h"

namespace {

using namespace plat;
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
    // Elapsed time is the unsigned difference; the platform's tick may run in
    // steps of its timer interrupt (up to about 16 ms on a desktop).
    EXPECT_GE(after - kStart, 40u - 16u);
    EXPECT_GT(static_cast<int32_t>(after - kStart), 0) << "after is later than the start";
}

TEST(TickStartSetting, StartsTheCountFromTheEnvironment) {
    const char* setting = std::getenv("BTCARD_TICK_START");
    if (setting == nullptr) GTEST_SKIP() << "runs under BTCARD_TICK_START (see CMakeLists.txt)";
    const uint32_t start = static_cast<uint32_t>(std::strtoul(setting, nullptr, 0));
    EXPECT_LT(GetTickCount() - start, 60000u);
}

TEST(TickStepSetting, CountMovesInStepsOfTheSetting) {
    const char* setting = std::getenv("BTCARD_TICK_STEP");
    if (setting == nullptr) GTEST_SKIP() << "runs under BTCARD_TICK_STEP (see CMakeLists.txt)";
    const uint32_t step = static_cast<uint32_t>(std::strtoul(setting, nullptr, 0));
    ASSERT_GT(step, 1u);
    const uint32_t first = GetTickCount();
    uint32_t last = first;
    for (int i = 0; i < 100; ++i) {
        const uint32_t now = GetTickCount();
        EXPECT_EQ(now % step, 0u) << now;
        EXPECT_GE(static_cast<int32_t>(now - last), 0);
        last = now;
        Sleep(1);
    }
    EXPECT_GE(last - first, step) << "the count moves on";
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
    // A released handle is refused with an error (the host says
    // ERROR_INVALID_HANDLE, the desktop's loader ERROR_MOD_NOT_FOUND).
    SetLastError(0);
    EXPECT_EQ(FreeLibrary(first), kFalse);
    EXPECT_NE(GetLastError(), 0u);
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
    EXPECT_EQ(GetProcAddress(fresh, u"Answer"), nullptr);
    EXPECT_NE(GetProcAddress(old, u"Answer"), nullptr);  // handles given out keep working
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

INSTANTIATE_TEST_SUITE_P(Seam, InjectedFault,
                         ::testing::Values(FaultCase{"LocalAlloc", host::FailLocalAllocAfter, TryLocalAlloc},
                                           FaultCase{"CreateEvent", host::FailCreateEventAfter, TryCreateEvent},
                                           FaultCase{"CreateThread", host::FailCreateThreadAfter, TryCreateThread}),
                         [](const ::testing::TestParamInfo<FaultCase>& row) { return row.param.name; });

// ---- Threads. ----

TEST(SeamThread, PriorityIsVisibleByThreadId) {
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

}  // namespace
