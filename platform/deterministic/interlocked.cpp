// The interlocked operations as scheduling points: each is a platform call,
// and the strategy may switch before any of them (a claim made by a load and
// a store apart can then be overtaken between the two). Like an access
// point they cost no virtual time; unlike one, every call offers a choice.
#include "platform/deterministic/kernel.h"
#include "platform/platform.h"

namespace plat {
namespace {

void InterlockedPoint() { det::FinerPoint(0, 1); }
void Before() { det::PointOnce(&InterlockedPoint); }

}  // namespace

int32_t InterlockedIncrement(int32_t volatile* addend) {
    Before();
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

int32_t InterlockedDecrement(int32_t volatile* addend) {
    Before();
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

int32_t InterlockedExchange(int32_t volatile* target, int32_t value) {
    Before();
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

int32_t InterlockedCompareExchange(int32_t volatile* destination, int32_t exchange, int32_t comparand) {
    Before();
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

int32_t InterlockedExchangeAdd(int32_t volatile* addend, int32_t value) {
    Before();
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}

}  // namespace plat
