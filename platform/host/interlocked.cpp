// The interlocked operations with the compiler's atomics, each sequentially
// consistent: a full barrier, as the platform's calls are.
#include "platform/platform.h"

namespace plat {

int32_t InterlockedIncrement(int32_t volatile* addend) { return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST); }

int32_t InterlockedDecrement(int32_t volatile* addend) { return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST); }

int32_t InterlockedExchange(int32_t volatile* target, int32_t value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

int32_t InterlockedCompareExchange(int32_t volatile* destination, int32_t exchange, int32_t comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;  // the value found: the comparand itself when the exchange was made
}

int32_t InterlockedExchangeAdd(int32_t volatile* addend, int32_t value) {
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}

}  // namespace plat
