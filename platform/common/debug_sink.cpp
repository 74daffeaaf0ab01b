// The debugger-output sink a test installs: every OutputDebugString goes to
// it exactly as sent, in place of the backend's own output.
#include <memory>
#include <mutex>
#include <string>

#include "platform/common/backend_common.h"
#include "platform/test_seam.h"

namespace plat {
namespace {

struct SinkSlot {
    std::mutex lock;  // a leaf lock; never held while a sink runs
    std::shared_ptr<const host::DebugSink> sink;
};

SinkSlot& Slot() {
    static SinkSlot* slot = new SinkSlot;  // outlives detached threads
    return *slot;
}

}  // namespace

bool common::SendToDebugSink(const std::u16string& text) {
    std::shared_ptr<const host::DebugSink> sink;
    {
        SinkSlot& slot = Slot();
        std::lock_guard<std::mutex> guard(slot.lock);
        sink = slot.sink;
    }
    if (!sink) return false;
    (*sink)(text);
    return true;
}

namespace host {

void SetDebugSink(DebugSink sink) {
    std::shared_ptr<const DebugSink> installed;
    if (sink) installed = std::make_shared<const DebugSink>(std::move(sink));
    SinkSlot& slot = Slot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.sink.swap(installed);  // the old sink dies after the lock
}

}  // namespace host
}  // namespace plat
