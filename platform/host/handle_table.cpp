// The process's table of kernel handles (events and threads).
//
// A handle is a number, not a pointer: a closed or made-up handle is looked up
// and refused with ERROR_INVALID_HANDLE instead of being dereferenced. The
// table holds one reference to each object; a thread that waits on an object
// holds another, so closing a handle another thread waits on is safe (the
// object lives until the wait ends, as on the platform).
#include <atomic>
#include <unordered_map>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/host/backend.h"
#include "platform/platform.h"

namespace plat {
namespace hostbackend {
namespace {

struct HandleTable {
    // Every event operation looks its handle up here, the real-time
    // interrupt thread's too: the holder inherits a waiter's priority.
    HandleTable() { host::MakePriorityInheriting(lock); }
    std::mutex lock;  // a leaf lock: nothing else is taken while it is held
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
};

// Never destroyed: detached threads may still close handles while the
// process exits.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

uintptr_t NewHandleValue() {
    static std::atomic<uintptr_t> next{0x1000};
    uintptr_t value = next.fetch_add(4, std::memory_order_relaxed);
    return value;
}

Handle InsertHandle(std::shared_ptr<KernelObject> object) {
    uintptr_t value = NewHandleValue();
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<Handle>(value);
}

std::shared_ptr<KernelObject> LookupHandle(Handle handle) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.objects.end()) return nullptr;
    return it->second;
}

bool RemoveHandle(Handle handle) {
    std::shared_ptr<KernelObject> last;  // released after the table lock
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.objects.end()) return false;
    last = std::move(it->second);
    table.objects.erase(it);
    return true;
}

}  // namespace hostbackend

namespace host {

size_t OpenHandleCount() {
    hostbackend::HandleTable& table = hostbackend::Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.objects.size();
}

}  // namespace host

BOOL CloseHandle(Handle object) {
    // The pseudo-handle of the calling thread needs no closing; closing it
    // does nothing, as on the platform.
    if (object == hostbackend::CurrentThreadPseudoHandle()) return kTrue;
    if (!hostbackend::RemoveHandle(object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kFalse;
    }
    return kTrue;
}

}  // namespace plat
