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
// they take no time of the virtual clock. Only the plain native tree links
// them (a sanitizer tree has runtimes of its own).
#include <cstddef>
#include <cstdint>

#include "platform/deterministic/kernel.h"

namespace {

void Access() { plat::det::PointOnce(&plat::det::AccessPoint); }

template <typename T>
T Load(const volatile T* a) {
    Access();
    return __atomic_load_n(a, __ATOMIC_SEQ_CST);
}

template <typename T>
void Store(volatile T* a, T v) {
    Access();
    __atomic_store_n(a, v, __ATOMIC_SEQ_CST);
}

}  // namespace

extern "C" {

void __tsan_init() {}
void __tsan_func_entry(void*) {}
void __tsan_func_exit() {}
void __tsan_vptr_update(void**, void*) { Access(); }

void __tsan_read1(void*) { Access(); }
void __tsan_read2(void*) { Access(); }
void __tsan_read4(void*) { Access(); }
void __tsan_read8(void*) { Access(); }
void __tsan_read16(void*) { Access(); }
void __tsan_write1(void*) { Access(); }
void __tsan_write2(void*) { Access(); }
void __tsan_write4(void*) { Access(); }
void __tsan_write8(void*) { Access(); }
void __tsan_write16(void*) { Access(); }
void __tsan_read_range(void*, size_t) { Access(); }
void __tsan_write_range(void*, size_t) { Access(); }
void __tsan_unaligned_read2(void*) { Access(); }
void __tsan_unaligned_read4(void*) { Access(); }
void __tsan_unaligned_read8(void*) { Access(); }
void __tsan_unaligned_write2(void*) { Access(); }
void __tsan_unaligned_write4(void*) { Access(); }
void __tsan_unaligned_write8(void*) { Access(); }

uint32_t __tsan_atomic32_load(const volatile uint32_t* a, int) { return Load(a); }
void __tsan_atomic32_store(volatile uint32_t* a, uint32_t v, int) { Store(a, v); }
uint32_t __tsan_atomic32_exchange(volatile uint32_t* a, uint32_t v, int) {
    Access();
    return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST);
}
uint32_t __tsan_atomic32_fetch_add(volatile uint32_t* a, uint32_t v, int) {
    Access();
    return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);
}
uint32_t __tsan_atomic32_fetch_sub(volatile uint32_t* a, uint32_t v, int) {
    Access();
    return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST);
}
int __tsan_atomic32_compare_exchange_weak(volatile uint32_t* a, uint32_t* c, uint32_t v, int, int) {
    Access();
    return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}
int __tsan_atomic32_compare_exchange_strong(volatile uint32_t* a, uint32_t* c, uint32_t v, int, int) {
    Access();
    return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}
void __tsan_atomic_thread_fence(int) { Access(); }

}  // extern "C"
