// The interlocked operations on the scheduler: each does what the host's
// does (indivisible, a full barrier) and, within a run, orders the calling
// task after every earlier operation on the same word, for the race check,
// and holds a change of a guarded word to its lock. The operation itself is
// one instruction of the device's, but the strategy may switch just before
// any of them: a claim made by a load and a store apart can then be
// overtaken between the two. Like an access point the switch costs no
// virtual time; unlike one, every call offers a choice.
#include "platform/deterministic/kernel.h"
#include "platform/platform.h"

namespace plat {
namespace {

// Runs `operation` and records its order on the word; `changes` tells from
// the value before whether it wrote the word. `pc` is the caller's.
void InterlockedPoint() { det::FinerPoint(0, 1); }

template <typename Operation, typename Changes>
int32_t Ordered(int32_t volatile* word, void* pc, Operation operation, Changes changes) {
    det::PointOnce(&InterlockedPoint);
    det::Lock lock(det::K().lock);
    const int32_t before = operation();
    if (det::Task* self = det::Self()) {
        const auto address = reinterpret_cast<uintptr_t>(word);
        if (changes(before)) det::CheckGuards(lock, self, address, sizeof *word, reinterpret_cast<uintptr_t>(pc));
        det::InterlockedSync(self, address);
    }
    return before;
}

bool Always(int32_t) { return true; }

}  // namespace

// Increment and decrement return the value after.
int32_t InterlockedIncrement(int32_t volatile* addend) {
    return Ordered(
        addend, __builtin_return_address(0), [&] { return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST); }, Always);
}

int32_t InterlockedDecrement(int32_t volatile* addend) {
    return Ordered(
        addend, __builtin_return_address(0), [&] { return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST); }, Always);
}

int32_t InterlockedExchange(int32_t volatile* target, int32_t value) {
    return Ordered(
        target, __builtin_return_address(0), [&] { return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST); },
        Always);
}

// A compare-exchange that finds another value, or stores the one it found
// (the load of an interlocked word), writes nothing.
int32_t InterlockedCompareExchange(int32_t volatile* destination, int32_t exchange, int32_t comparand) {
    return Ordered(
        destination, __builtin_return_address(0),
        [&] {
            int32_t found = comparand;
            __atomic_compare_exchange_n(destination, &found, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
            return found;
        },
        [&](int32_t found) { return found == comparand && exchange != comparand; });
}

int32_t InterlockedExchangeAdd(int32_t volatile* addend, int32_t value) {
    return Ordered(
        addend, __builtin_return_address(0), [&] { return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST); },
        [&](int32_t) { return value != 0; });
}

}  // namespace plat
