// The interlocked operations: the platform's own. windows.h may spell them
// as macros (mingw-w64 names the compiler's intrinsics), so they are called
// here, under the macros, before the layer's functions of the same names are
// defined with the macros taken away.
#include "platform/win32/win32_api.h"

namespace {

static_assert(sizeof(LONG) == sizeof(int32_t), "the platform's LONG is 32-bit");

LONG volatile* Native(int32_t volatile* word) { return reinterpret_cast<LONG volatile*>(word); }

LONG NativeIncrement(int32_t volatile* addend) { return InterlockedIncrement(Native(addend)); }
LONG NativeDecrement(int32_t volatile* addend) { return InterlockedDecrement(Native(addend)); }
LONG NativeExchange(int32_t volatile* target, LONG value) { return InterlockedExchange(Native(target), value); }
LONG NativeCompareExchange(int32_t volatile* destination, LONG exchange, LONG comparand) {
    return InterlockedCompareExchange(Native(destination), exchange, comparand);
}
LONG NativeExchangeAdd(int32_t volatile* addend, LONG value) { return InterlockedExchangeAdd(Native(addend), value); }

}  // namespace

#undef InterlockedIncrement
#undef InterlockedDecrement
#undef InterlockedExchange
#undef InterlockedCompareExchange
#undef InterlockedExchangeAdd

namespace plat {

int32_t InterlockedIncrement(int32_t volatile* addend) { return NativeIncrement(addend); }

int32_t InterlockedDecrement(int32_t volatile* addend) { return NativeDecrement(addend); }

int32_t InterlockedExchange(int32_t volatile* target, int32_t value) { return NativeExchange(target, value); }

int32_t InterlockedCompareExchange(int32_t volatile* destination, int32_t exchange, int32_t comparand) {
    return NativeCompareExchange(destination, exchange, comparand);
}

int32_t InterlockedExchangeAdd(int32_t volatile* addend, int32_t value) { return NativeExchangeAdd(addend, value); }

}  // namespace plat
