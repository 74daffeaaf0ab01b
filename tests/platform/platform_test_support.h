// Helpers shared by the platform tests: running a lambda on a platform
// thread, joining it, and knowing that a waiter has arrived. Uses only the
// platform interface; the backend-specific part (how to see a waiter) lives
// in host_waiting.cpp for the host backend.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/constants.h"
#include "platform/platform.h"

namespace platform_test {

// Generous: these bound waits for things that happen at once, and only
// matter when the backend is broken.
constexpr uint32_t kJoinTimeoutMs = 10000;

// Starts `body` on a thread made by plat::CreateThread; its result is the
// thread's exit code.
inline plat::Handle StartThread(std::function<uint32_t()> body, uint32_t* threadId = nullptr) {
    auto* owned = new std::function<uint32_t()>(std::move(body));
    plat::Handle thread = plat::CreateThread(
        [](void* argument) -> uint32_t {
            auto* run = static_cast<std::function<uint32_t()>*>(argument);
            const uint32_t code = (*run)();
            delete run;
            return code;
        },
        owned, threadId);
    if (thread == nullptr) delete owned;
    return thread;
}

// Waits for the thread to end, closes its handle and returns its exit code.
inline uint32_t JoinThread(plat::Handle thread) {
    EXPECT_EQ(plat::WaitForSingleObject(thread, kJoinTimeoutMs), plat::WAIT_OBJECT_0);
    uint32_t code = 0xDEADBEEF;
    EXPECT_EQ(plat::GetExitCodeThread(thread, &code), plat::kTrue);
    EXPECT_EQ(plat::CloseHandle(thread), plat::kTrue);
    return code;
}

// Returns when `count` threads are blocked in a wait on `object`.
void AwaitWaiters(plat::Handle object, size_t count);

// The threads blocked in a wait on `object` now.
size_t WaitersOn(plat::Handle object);

// Platform wide strings from ASCII literals.
inline std::u16string Wide(const char* text) {
    std::u16string out;
    while (*text != 0) out.push_back(static_cast<char16_t>(*text++));
    return out;
}

}  // namespace platform_test
