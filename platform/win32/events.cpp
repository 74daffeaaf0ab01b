// Events and waits: straight to the platform's calls. Set, reset and pulse
// on manual- and auto-reset events are the kernel's own, which the
// conformance suite compares with the host backend's copy.
#include <map>
#include <mutex>

#include "platform/common/backend_common.h"
#include "platform/test_seam.h"
#include "platform/win32/win32_api.h"

namespace plat {

using namespace win32backend;

namespace {

// The threads in a wait, per handle, for the test seam's WaitingThreadsOn:
// the platform has no call that counts them. A thread is counted from just
// before it enters the platform's wait until just after it left it.
struct WaitCounts {
    std::mutex lock;  // a leaf lock, never held across a wait
    std::map<Handle, size_t> waiting;
};

WaitCounts& Counts() {
    static WaitCounts* counts = new WaitCounts;  // outlives detached threads
    return *counts;
}

class CountedWait {
public:
    CountedWait(const Handle* handles, uint32_t count) : handles_(handles), count_(count) { Change(+1); }
    ~CountedWait() { Change(-1); }
    CountedWait(const CountedWait&) = delete;
    CountedWait& operator=(const CountedWait&) = delete;

private:
    void Change(int step) {
        const DWORD lastError = ::GetLastError();  // the wait's result must keep its error
        WaitCounts& counts = Counts();
        {
            std::lock_guard<std::mutex> guard(counts.lock);
            for (uint32_t i = 0; i < count_; ++i) {
                size_t& waiting = counts.waiting[handles_[i]];
                waiting += step;
                if (waiting == 0) counts.waiting.erase(handles_[i]);
            }
        }
        ::SetLastError(lastError);
    }

    const Handle* handles_;
    uint32_t count_;
};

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

uint32_t MsgWaitForMultipleObjectsEx(uint32_t count, const Handle* handles, uint32_t milliseconds,
                                     uint32_t wakeMask, uint32_t flags) {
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

namespace host {

size_t WaitingThreadsOn(Handle object) {
    WaitCounts& counts = Counts();
    std::lock_guard<std::mutex> guard(counts.lock);
    auto it = counts.waiting.find(object);
    return it != counts.waiting.end() ? it->second : 0;
}

}  // namespace host
}  // namespace plat
