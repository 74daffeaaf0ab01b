// The fault-injection countdowns that let tests fail an allocation, an event
// creation or a thread creation.
#include <atomic>

#include "platform/common/backend_common.h"
#include "platform/test_seam.h"

namespace plat {
namespace common {
namespace {

// -1: off. n >= 0: the next n calls succeed, the one after fails, then off.
std::atomic<int> gCountdowns[3] = {{-1}, {-1}, {-1}};

std::atomic<int>& CountdownOf(FaultKind kind) { return gCountdowns[static_cast<int>(kind)]; }

void Arm(FaultKind kind, int skip) { CountdownOf(kind).store(skip < 0 ? -1 : skip); }

}  // namespace

bool InjectFault(FaultKind kind) {
    std::atomic<int>& countdown = CountdownOf(kind);
    int value = countdown.load();
    while (value >= 0) {
        const int next = value == 0 ? -1 : value - 1;
        if (countdown.compare_exchange_weak(value, next)) return value == 0;
    }
    return false;
}

}  // namespace common

namespace host {

void FailLocalAllocAfter(int skip) { common::Arm(common::FaultKind::LocalAlloc, skip); }
void FailCreateEventAfter(int skip) { common::Arm(common::FaultKind::CreateEvent, skip); }
void FailCreateThreadAfter(int skip) { common::Arm(common::FaultKind::CreateThread, skip); }

}  // namespace host
}  // namespace plat
