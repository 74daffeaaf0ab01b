// Scheduling points inside the code under test. The exploration builds its
// own copy of the driver with -finstrument-functions (tests/explore/), so
// that every function entry and exit of the driver core is a point where an
// interrupt may arrive or the quantum run out, as at any instruction on the
// device: a ring index read before a call and written after it can be
// overtaken by the interrupt service in between. Elsewhere the hooks are
// never called.
#include "platform/deterministic/kernel.h"

extern "C" {

__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void*, void*) {
    plat::det::PointOnce(&plat::det::FinePoint);
}
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {
    plat::det::PointOnce(&plat::det::FinePoint);
}

}  // extern "C"
