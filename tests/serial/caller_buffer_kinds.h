// Bad caller buffers (for the table of every request with a bad buffer and
// the read that fails part-way), and the check that a refused request left
// no lock and no exclusion behind.
#pragma once

#include <cstdint>
#include <cstring>

#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "platform/platform.h"
#include "platform/test_seam.h"
#include "tests/serial/serial_port_world.h"

namespace serial_test {

enum class CallerBuffer {
    Null,
    OneByteShort,  // the last byte asked for lies on an unmapped page
    Unmapped,
    ReadOnly,
};

// Two pages: the first readable and writable (filled with 0xCC), the second
// neither. A buffer of `length` bytes either ends `shortBy` bytes before the
// second page, or lies on it, or on the first page made read-only.
class CallerBufferPages {
public:
    static constexpr size_t kPage = plat::host::kTestPageSize;
    static constexpr uint8_t kFill = 0xCC;

    CallerBufferPages() {
        base_ = plat::host::AllocateTestPages(2);
        if (base_ == nullptr) return;
        std::memset(base_, kFill, kPage);
        plat::host::ProtectTestPages(base_ + kPage, 1, plat::host::PageAccess::None);
    }
    ~CallerBufferPages() {
        if (base_ != nullptr) plat::host::FreeTestPages(base_, 2);
    }
    CallerBufferPages(const CallerBufferPages&) = delete;
    CallerBufferPages& operator=(const CallerBufferPages&) = delete;

    // A buffer for `length` bytes of the given kind (length <= one page).
    uint8_t* Buffer(CallerBuffer kind, size_t length) {
        switch (kind) {
            case CallerBuffer::Null:
                return nullptr;
            case CallerBuffer::OneByteShort:
                return base_ + kPage - (length - 1);
            case CallerBuffer::Unmapped:
                return base_ + kPage;
            case CallerBuffer::ReadOnly:
                plat::host::ProtectTestPages(base_, 1, plat::host::PageAccess::ReadOnly);
                return base_ + kPage - length;
        }
        return nullptr;
    }
    // The first page still holds only its fill.
    bool Untouched() const {
        for (size_t i = 0; i < kPage; ++i) {
            if (base_[i] != kFill) return false;
        }
        return true;
    }
    uint8_t* FirstPage() const { return base_; }

private:
    uint8_t* base_ = nullptr;
};

inline uint32_t ClientsInsideExclusion(DeviceContext* ctx) {
    plat::EnterCriticalSection(&ctx->exclusion.gateLock);
    const uint32_t inside = ctx->exclusion.clientsInside;
    plat::LeaveCriticalSection(&ctx->exclusion.gateLock);
    return inside;
}

// True when no client path is counted inside the interrupt exclusion and
// another thread can take every lock of the device and enter and leave the
// exclusion.
inline bool NothingHeld(DeviceContext* ctx) {
    if (ClientsInsideExclusion(ctx) != 0) return false;
    return FinishesWithin(milliseconds(10000), [ctx] {
        for (plat::CriticalSection* lock :
             {&ctx->controlLock, &ctx->receiveLock, &ctx->sendLock, &ctx->shadowLock, &ctx->eventLock}) {
            plat::EnterCriticalSection(lock);
            plat::LeaveCriticalSection(lock);
        }
        EnterInterruptExclusion(ctx);
        LeaveInterruptExclusion(ctx);
    });
}

}  // namespace serial_test
