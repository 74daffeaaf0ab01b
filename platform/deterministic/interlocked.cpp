// The interlocked operations on the scheduler: each does what the host's
// does (indivisible, a full barrier) and, within a run, orders the calling
// task after every earlier operation on the same word, for the race check.
// They are not scheduling points: an operation is one instruction of the
// device's.
#include "platform/deterministic/kernel.h"
#include "platform/platform.h"

namespace plat {
namespace {

// Runs `operation` and records its order on the word.
template <typename Operation>
int32_t Ordered(int32_t volatile* word, Operation operation) {
    det::Lock lock(det::K().lock);
    const int32_t result = operation();
    if (det::Task* self = det::Self()) det::InterlockedSync(self, reinterpret_cast<uintptr_t>(word));
    return result;
}

}  // namespace

int32_t InterlockedIncrement(int32_t volatile* addend) {
    return Ordered(addend, [&] { return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST); });
}

int32_t InterlockedDecrement(int32_t volatile* addend) {
    return Ordered(addend, [&] { return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST); });
}

int32_t InterlockedExchange(int32_t volatile* target, int32_t value) {
    return Ordered(target, [&] { return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST); });
}

int32_t InterlockedCompareExchange(int32_t volatile* destination, int32_t exchange, int32_t comparand) {
    return Ordered(destination, [&] {
        int32_t found = comparand;
        __atomic_compare_exchange_n(destination, &found, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        return found;
    });
}

int32_t InterlockedExchangeAdd(int32_t volatile* addend, int32_t value) {
    return Ordered(addend, [&] { return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST); });
}

}  // namespace plat
