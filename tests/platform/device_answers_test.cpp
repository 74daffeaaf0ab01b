// Calls where the desktop's Win32 answers otherwise than the device: both
// backends give one answer, the device's where the driver could ever meet
// the call, a visible refusal where the device lacks what is asked
// (docs/ports.md lists each case and the choice).
#include <gtest/gtest.h>

#include <string>

#include "platform/constants.h"
#include "platform/platform.h"
#include "platform_test_support.h"

namespace {

using namespace plat;
using platform_test::JoinThread;
using platform_test::StartThread;

// The device's LocalAlloc gives fixed memory only; the desktop's movable
// memory (LMEM_MOVEABLE, LHND) is refused, not handed out as a handle the
// layer has no call to lock.
struct MemoryFlags {
    const char* name;
    uint32_t flags;
};
constexpr uint32_t kMoveable = 0x0002;  // LMEM_MOVEABLE of the desktop
constexpr MemoryFlags kDesktopOnlyFlags[] = {
    {"Moveable", kMoveable},
    {"MoveableZeroFilled", kMoveable | LMEM_ZEROINIT},
    {"Discardable", kMoveable | 0x0F00u},
};

class DesktopMemoryFlags : public ::testing::TestWithParam<MemoryFlags> {};

TEST_P(DesktopMemoryFlags, AreRefusedWithInvalidParameter) {
    SetLastError(0);
    EXPECT_EQ(LocalAlloc(GetParam().flags, 64), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(LocalAlloc, DesktopMemoryFlags, ::testing::ValuesIn(kDesktopOnlyFlags),
                         [](const ::testing::TestParamInfo<MemoryFlags>& row) { return row.param.name; });

// The device's MsgWaitForMultipleObjectsEx knows MWMO_INPUTAVAILABLE only;
// waiting for all handles (1) or an alertable wait (2) is refused at once,
// whatever the handles' state, instead of timing out.
class DesktopWaitFlags : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DesktopWaitFlags, AreRefusedWithInvalidParameter) {
    Handle event = CreateEvent(kTrue, kFalse, nullptr);
    ASSERT_NE(event, nullptr);
    SetLastError(0);
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 50, QS_ALLINPUT_CE, GetParam()), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CloseHandle(event), kTrue);
}

INSTANTIATE_TEST_SUITE_P(
    MsgWait, DesktopWaitFlags, ::testing::Values(1u, 2u, 3u), [](const ::testing::TestParamInfo<uint32_t>& row) {
        return std::string(row.param == 1 ? "WaitAll" : row.param == 2 ? "Alertable" : "WaitAllAlertable");
    });

// The posted-message quota: both backends keep every one of the first
// 10000 messages posted to a thread that does not read them, in order. (The
// host refuses the next with ERROR_NOT_ENOUGH_QUOTA, as the desktop's quota
// does; Wine sets no quota, so what follows the 10000th is not held to one
// answer.)
TEST(PostedMessages, TenThousandUnreadPostsAreAllKeptInOrder) {
    constexpr uint32_t kPosts = 10000;
    Handle queueMade = CreateEvent(kTrue, kFalse, nullptr);
    Handle mayRead = CreateEvent(kTrue, kFalse, nullptr);
    uint32_t threadId = 0;
    Handle thread = StartThread(
        [&] {
            Msg msg{};
            PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
            SetEvent(queueMade);
            WaitForSingleObject(mayRead, INFINITE);
            uint32_t expected = 0;
            while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE) == kTrue) {
                if (msg.message != WM_USER || msg.wParam != expected) return 1u;
                ++expected;
            }
            return expected == kPosts ? 0u : 2u;
        },
        &threadId);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(queueMade, platform_test::kJoinTimeoutMs), WAIT_OBJECT_0);
    uint32_t accepted = 0;
    for (uint32_t i = 0; i < kPosts; ++i) accepted += PostThreadMessage(threadId, WM_USER, i, 0) == kTrue ? 1 : 0;
    EXPECT_EQ(accepted, kPosts);
    SetEvent(mayRead);
    EXPECT_EQ(JoinThread(thread), 0u);
    CloseHandle(queueMade);
    CloseHandle(mayRead);
}

}  // namespace
