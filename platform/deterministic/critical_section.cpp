// Critical sections on the scheduler: re-entrant for their owner, handed on
// leave to the most urgent waiter (the earliest among equals), and lending
// every waiter's level to the owner, through a chain of owners that wait in
// turn, so that a lower task holding what an urgent one needs runs at the
// urgent one's level until it lets go. Entering and leaving are scheduling
// points.
#include <new>

#include "platform/deterministic/kernel.h"
#include "platform/platform.h"

namespace plat {
namespace {

using det::Lock;
using det::SectionObject;
using det::Task;

static_assert(sizeof(SectionObject) <= sizeof(CriticalSection::opaque), "the section fits the record");
static_assert(alignof(SectionObject) <= alignof(CriticalSection), "the record is aligned for the section");

SectionObject* SectionOf(CriticalSection* cs) { return std::launder(reinterpret_cast<SectionObject*>(cs->opaque)); }

// The owner of sections taken outside every run (set-up before a run).
Task& OutsideOwner() {
    static Task* outside = new Task;
    return *outside;
}

}  // namespace

namespace det {

bool OwnsSection(CriticalSection* cs, const Task* task) { return SectionOf(cs)->owner == task; }

}  // namespace det

void InitializeCriticalSection(CriticalSection* cs) { new (cs->opaque) SectionObject; }

void DeleteCriticalSection(CriticalSection* cs) {
    Lock lock(det::K().lock);
    SectionObject* section = SectionOf(cs);
    if (!section->waiters.empty()) det::Fail(lock, "a critical section deleted while a task waits for it");
    if (section->owner != nullptr && section->owner != &OutsideOwner()) {
        auto& held = section->owner->held;
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (*it == section) {
                held.erase(it);
                break;
            }
        }
    }
    det::ForgetSection(section);
    section->~SectionObject();
}

void EnterCriticalSection(CriticalSection* cs) {
    Lock lock(det::K().lock);
    SectionObject* section = SectionOf(cs);
    Task* self = det::Self();
    if (self == nullptr) {
        if (section->owner != nullptr && section->owner != &OutsideOwner()) {
            det::Fail(lock, "a critical section entered outside the run while a task owns it");
        }
        section->owner = &OutsideOwner();
        ++section->recursion;
        return;
    }
    det::Point(lock);
    if (section->owner == nullptr) {
        section->owner = self;
        section->recursion = 1;
        self->held.push_back(section);
        det::Acquire(self, det::SectionClock(section));
        return;
    }
    if (section->owner == self) {
        ++section->recursion;
        return;
    }
    section->waiters.push_back(self);
    self->blockedOn = section;
    self->state = det::TaskState::Blocked;
    det::RecomputeLevel(section->owner);
    det::GiveUpProcessor(lock, self);
    // Handed over by the owner's leave: this task owns it now.
    det::Acquire(self, det::SectionClock(section));
}

void LeaveCriticalSection(CriticalSection* cs) {
    Lock lock(det::K().lock);
    SectionObject* section = SectionOf(cs);
    Task* self = det::Self();
    if (self == nullptr) {
        if (section->owner == &OutsideOwner() && --section->recursion == 0) section->owner = nullptr;
        return;
    }
    if (section->owner != self) det::Fail(lock, "a task left a critical section it does not own");
    if (--section->recursion != 0) return;
    for (auto it = self->held.begin(); it != self->held.end(); ++it) {
        if (*it == section) {
            self->held.erase(it);
            break;
        }
    }
    section->owner = nullptr;
    det::Release(self, det::SectionClock(section));
    if (!section->waiters.empty()) {
        auto best = section->waiters.begin();
        for (auto it = section->waiters.begin(); it != section->waiters.end(); ++it) {
            if ((*it)->level < (*best)->level) best = it;
        }
        Task* next = *best;
        section->waiters.erase(best);
        section->owner = next;
        section->recursion = 1;
        next->held.push_back(section);
        next->blockedOn = nullptr;
        det::MakeReady(next);
        det::RecomputeLevel(next);
    }
    det::RecomputeLevel(self);
    det::Point(lock);
}

}  // namespace plat
