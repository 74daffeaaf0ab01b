// The exception guard of both backends. The layer carries a raised exception
// as the C++ exception plat::StructuredException (GCC has no __try and
// __except), so the guard is a try block here, inside the backend; a backend
// built by the device's compiler puts __try/__except in its place. The
// driver itself has no C++ exceptions: it raises and guards only through
// the layer.
#include "platform/constants.h"
#include "platform/platform.h"

namespace plat {

BOOL GuardedCall(GuardedProc procedure, void* argument, uint32_t* exceptionCode) {
    uint32_t code = 0;
    try {
        procedure(argument);
        return kTrue;
    } catch (const StructuredException& raised) {
        code = raised.code;
    } catch (...) {
        code = CPP_EXCEPTION_CODE;
    }
    if (exceptionCode != nullptr) *exceptionCode = code;
    return kFalse;
}

}  // namespace plat
