// Events and waits: straight to the platform's calls. Set, reset and pulse
// on manual- and auto-reset events are the kernel's own, which the
// conformance suite compares with the host backend's copy.
#include <mutex>

#include "platform/common/backend_common.h"
#include "platform/test_seam.h"
#include "platform/win32/win32_api.h"

namespace plat {

using namespace win32backend;

namespace {

#ifdef BTCARD_TEST_SEAMS
// The threads in a wait, for the test seam's WaitingThreadsOn: the platform
// has no call that counts them, so the test programs' platform library
// counts them itself, at the cost of a lock on every wait; the library as
// the driver ships it waits straight on the platform. A thread is counted from just before it
// enters the platform's wait until just after it left it. Each wait links a
// record on its own stack into one list, so that a wait allocates nothing
// (the driver waits on its data path: the write's wait for the interrupt
// service, the pending write, the reader).
class CountedWait;

struct WaitCounts {
    std::mutex lock;  // a leaf lock, never held across a wait
    CountedWait* first = nullptr;
};

WaitCounts& Counts() {
    static WaitCounts* counts = new WaitCounts;  // outlives detached threads
    return *counts;
}

class CountedWait {
public:
    CountedWait(const Handle* handles, uint32_t count) : handles_(handles), count_(count) {
        const DWORD lastError = ::GetLastError();
        WaitCounts& counts = Counts();
        {
            std::lock_guard<std::mutex> guard(counts.lock);
            next_ = counts.first;
            if (next_ != nullptr) next_->previous_ = this;
            counts.first = this;
        }
        ::SetLastError(lastError);
    }
    ~CountedWait() {
        const DWORD lastError = ::GetLastError();  // the wait's result must keep its error
        WaitCounts& counts = Counts();
        {
            std::lock_guard<std::mutex> guard(counts.lock);
            if (previous_ != nullptr) {
                previous_->next_ = next_;
            } else {
                counts.first = next_;
            }
            if (next_ != nullptr) next_->previous_ = previous_;
        }
        ::SetLastError(lastError);
    }
    CountedWait(const CountedWait&) = delete;
    CountedWait& operator=(const CountedWait&) = delete;

    // Under the lock: how often this wait names `object`.
    size_t Naming(Handle object) const {
        size_t times = 0;
        for (uint32_t i = 0; i < count_; ++i) {
            if (handles_[i] == object) ++times;
        }
        return times;
    }
    const CountedWait* Next() const { return next_; }

private:
    const Handle* handles_;
    uint32_t count_;
    // Guarded by WaitCounts::lock.
    CountedWait* previous_ = nullptr;
    CountedWait* next_ = nullptr;
};
#else
// As the driver ships: nothing counted.
class CountedWait {
public:
    CountedWait(const Handle*, uint32_t) {}
};
#endif

}  // namespace

Handle CreateEvent(BOOL manualReset, BOOL initialState, const WChar* name) {
    if (common::InjectFault(common::FaultKind::CreateEvent)) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return Layer(::CreateEventW(nullptr, manualReset, initialState, Wide(name)));
}

BOOL SetEvent(Handle event) { return ::SetEvent(Native(event)); }

BOOL ResetEvent(Handle event) { return ::ResetEvent(Native(event)); }

BOOL PulseEvent(Handle event) { return ::PulseEvent(Native(event)); }

BOOL CloseHandle(Handle object) { return ::CloseHandle(Native(object)); }

uint32_t WaitForSingleObject(Handle object, uint32_t milliseconds) {
    CountedWait counted(&object, 1);
    return ::WaitForSingleObject(Native(object), milliseconds);
}

uint32_t MsgWaitForMultipleObjectsEx(uint32_t count, const Handle* handles, uint32_t milliseconds, uint32_t wakeMask,
                                     uint32_t flags) {
    // The device knows MWMO_INPUTAVAILABLE only; the desktop's MWMO_WAITALL
    // and MWMO_ALERTABLE are refused, as the host backend refuses them.
    if ((flags & ~static_cast<uint32_t>(MWMO_INPUTAVAILABLE)) != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    CountedWait counted(handles, handles != nullptr ? count : 0);
    // Handle and HANDLE are the same pointer type, so the array passes as is.
    return ::MsgWaitForMultipleObjectsEx(count, reinterpret_cast<const HANDLE*>(handles), milliseconds, wakeMask,
                                         flags);
}

#ifdef BTCARD_TEST_SEAMS
namespace host {

size_t WaitingThreadsOn(Handle object) {
    WaitCounts& counts = Counts();
    std::lock_guard<std::mutex> guard(counts.lock);
    size_t waiting = 0;
    for (const CountedWait* wait = counts.first; wait != nullptr; wait = wait->Next()) waiting += wait->Naming(object);
    return waiting;
}

}  // namespace host
#endif
}  // namespace plat
