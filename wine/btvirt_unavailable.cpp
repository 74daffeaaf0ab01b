// BlueZ's btvirt is a Linux program reached over a unix socket; the Win32
// build of the card model has only its built-in controller.
#include "sim/btvirt_controller.h"

namespace sim {

std::unique_ptr<BtvirtController> BtvirtController::Connect(const std::string&, std::string* error) {
    if (error != nullptr) *error = "btvirt is not available in the Win32 build";
    return nullptr;
}

}  // namespace sim
