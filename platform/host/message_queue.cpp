// Thread message queues, as the timer thread uses them.
//
// A thread has no queue until it first peeks at it or waits for input; a
// post to a thread without a queue fails with ERROR_INVALID_THREAD_ID. There
// are no windows on the host: every message is a thread message, and
// TranslateMessage and DispatchMessage have nothing to act on.
//
// A wait for input is woken by input that arrived since the thread last
// looked at its queue: each peek marks everything queued as seen, so a
// message that a peek left in the queue does not end the next wait (unless
// the wait asks for MWMO_INPUTAVAILABLE).
#include <unordered_map>

#include "platform/constants.h"
#include "platform/host/backend.h"
#include "platform/platform.h"

namespace plat {
namespace hostbackend {
namespace {

constexpr size_t kPostedMessageLimit = 10000;    // the platform's quota per queue
constexpr uint32_t kErrorNotEnoughQuota = 1816;  // ERROR_NOT_ENOUGH_QUOTA

// Guarded by DispatcherLock().
std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>>& Directory() {
    static auto* directory = new std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>>;
    return *directory;
}

bool InFilter(uint32_t message, uint32_t filterMin, uint32_t filterMax) {
    if (filterMin == 0 && filterMax == 0) return true;
    return message >= filterMin && message <= filterMax;
}

}  // namespace

std::shared_ptr<MessageQueue> QueueOfCurrentThread(bool create) {
    std::shared_ptr<ThreadObject> self = CurrentThreadObject();
    if (self->terminated || self->ended) return nullptr;
    auto& directory = Directory();
    auto it = directory.find(self->id);
    if (it != directory.end()) return it->second;
    if (!create) return nullptr;
    auto queue = std::make_shared<MessageQueue>();
    queue->ownerId = self->id;
    directory.emplace(self->id, queue);
    return queue;
}

bool QueueHasInput(const MessageQueue& queue, uint32_t wakeMask, bool anyInput) {
    // Posted messages are the only input a thread without windows gets.
    if ((wakeMask & QS_POSTMESSAGE) == 0) return false;
    return anyInput ? !queue.messages.empty() : queue.unseenInput;
}

void ForgetThreadQueue(uint32_t threadId) { Directory().erase(threadId); }

}  // namespace hostbackend

using namespace hostbackend;

BOOL PeekMessage(Msg* msg, Handle hwnd, uint32_t msgFilterMin, uint32_t msgFilterMax, uint32_t removeFlags) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    std::lock_guard<std::mutex> guard(DispatcherLock());
    std::shared_ptr<MessageQueue> queue = QueueOfCurrentThread(true);
    if (!queue) return kFalse;
    queue->unseenInput = false;
    // A window filter matches nothing: there are no windows. (Handle)-1 asks
    // for thread messages only, which is all there is.
    if (hwnd != nullptr && hwnd != reinterpret_cast<Handle>(static_cast<intptr_t>(-1))) return kFalse;
    for (auto it = queue->messages.begin(); it != queue->messages.end(); ++it) {
        if (!InFilter(it->message, msgFilterMin, msgFilterMax)) continue;
        *msg = *it;
        if ((removeFlags & PM_REMOVE) != 0) queue->messages.erase(it);
        return kTrue;
    }
    return kFalse;
}

BOOL PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    auto& directory = Directory();
    auto it = directory.find(threadId);
    if (it == directory.end()) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return kFalse;
    }
    MessageQueue& queue = *it->second;
    if (queue.messages.size() >= kPostedMessageLimit) {
        SetLastError(kErrorNotEnoughQuota);
        return kFalse;
    }
    queue.messages.push_back(Msg{nullptr, message, wParam, lParam, GetTickCount()});
    queue.unseenInput = true;
    // Wake the owner if it waits for posted input.
    for (const WaitLink& link : queue.waiters) {
        if (QueueHasInput(queue, link.wakeMask, link.anyInput)) {
            SatisfyWaiter(link.waiter, link.index);  // unlinks: the loop ends here
            break;
        }
    }
    return kTrue;
}

BOOL TranslateMessage(const Msg*) { return kFalse; }

intptr_t DispatchMessage(const Msg*) { return 0; }

}  // namespace plat
