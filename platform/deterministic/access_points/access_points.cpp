// Scheduling points at the memory accesses of the code under test.
//
// The exploration's copy of the driver core is compiled with the compiler's
// ThreadSanitizer instrumentation, but linked without its runtime: these are
// the hooks the instrumentation calls instead, before every load and store
// and around every atomic operation. Each is a point where an interrupt may
// arrive or the quantum run out, so that two stores the device could be
// interrupted between can be interrupted between here too (a ring cleared
// by the interrupt service between a reader's load of an index and its
// store). The hooks do what the instrumented code asked and nothing else;
// they take no time of the virtual clock. Every access also goes to the
// race check, with its address, its size and the instrumented code's
// return address (the function that made it); an atomic operation orders
// the task as an interlocked one does. Only the plain native tree links
// them (a sanitizer tree has runtimes of its own).
#include <cstddef>
#include <cstdint>

#include "platform/deterministic/kernel.h"

namespace {

uintptr_t Address(const volatile void* a) { return reinterpret_cast<uintptr_t>(a); }

void Accessed(const volatile void* a, size_t size, bool write, void* pc) {
    plat::det::MemoryAccess(Address(a), size, write, reinterpret_cast<uintptr_t>(pc), plat::det::CurrentCaller());
}

// An atomic operation of the instrumented code: a point, and an order.
void Atomic(const volatile void* a) {
    plat::det::PointOnce(&plat::det::AccessPoint);
    plat::det::AtomicSync(Address(a));
}

template <typename T>
T Load(const volatile T* a) {
    Atomic(a);
    return __atomic_load_n(a, __ATOMIC_SEQ_CST);
}

template <typename T>
void Store(volatile T* a, T v) {
    Atomic(a);
    __atomic_store_n(a, v, __ATOMIC_SEQ_CST);
}

}  // namespace

// The hooks' own return address is the instrumented function's.
#define BTCARD_ACCESS(a, size, write) Accessed(a, size, write, __builtin_return_address(0))

extern "C" {

void __tsan_init() {}
void __tsan_func_entry(void* pc) { plat::det::EnterFunction(reinterpret_cast<uintptr_t>(pc)); }
void __tsan_func_exit() { plat::det::ExitFunction(); }
// The object's own vtable pointer, set by its constructor and destructor.
void __tsan_vptr_update(void**, void*) { plat::det::PointOnce(&plat::det::AccessPoint); }

void __tsan_read1(void* a) { BTCARD_ACCESS(a, 1, false); }
void __tsan_read2(void* a) { BTCARD_ACCESS(a, 2, false); }
void __tsan_read4(void* a) { BTCARD_ACCESS(a, 4, false); }
void __tsan_read8(void* a) { BTCARD_ACCESS(a, 8, false); }
void __tsan_read16(void* a) { BTCARD_ACCESS(a, 16, false); }
void __tsan_write1(void* a) { BTCARD_ACCESS(a, 1, true); }
void __tsan_write2(void* a) { BTCARD_ACCESS(a, 2, true); }
void __tsan_write4(void* a) { BTCARD_ACCESS(a, 4, true); }
void __tsan_write8(void* a) { BTCARD_ACCESS(a, 8, true); }
void __tsan_write16(void* a) { BTCARD_ACCESS(a, 16, true); }
void __tsan_read_range(void* a, size_t n) { BTCARD_ACCESS(a, n, false); }
void __tsan_write_range(void* a, size_t n) { BTCARD_ACCESS(a, n, true); }
void __tsan_unaligned_read2(void* a) { BTCARD_ACCESS(a, 2, false); }
void __tsan_unaligned_read4(void* a) { BTCARD_ACCESS(a, 4, false); }
void __tsan_unaligned_read8(void* a) { BTCARD_ACCESS(a, 8, false); }
void __tsan_unaligned_write2(void* a) { BTCARD_ACCESS(a, 2, true); }
void __tsan_unaligned_write4(void* a) { BTCARD_ACCESS(a, 4, true); }
void __tsan_unaligned_write8(void* a) { BTCARD_ACCESS(a, 8, true); }

uint32_t __tsan_atomic32_load(const volatile uint32_t* a, int) { return Load(a); }
void __tsan_atomic32_store(volatile uint32_t* a, uint32_t v, int) { Store(a, v); }
uint32_t __tsan_atomic32_exchange(volatile uint32_t* a, uint32_t v, int) {
    Atomic(a);
    return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST);
}
uint32_t __tsan_atomic32_fetch_add(volatile uint32_t* a, uint32_t v, int) {
    Atomic(a);
    return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);
}
uint32_t __tsan_atomic32_fetch_sub(volatile uint32_t* a, uint32_t v, int) {
    Atomic(a);
    return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST);
}
int __tsan_atomic32_compare_exchange_weak(volatile uint32_t* a, uint32_t* c, uint32_t v, int, int) {
    Atomic(a);
    return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}
int __tsan_atomic32_compare_exchange_strong(volatile uint32_t* a, uint32_t* c, uint32_t v, int, int) {
    Atomic(a);
    return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}
void __tsan_atomic_thread_fence(int) { plat::det::PointOnce(&plat::det::AccessPoint); }

}  // extern "C"

#undef BTCARD_ACCESS
