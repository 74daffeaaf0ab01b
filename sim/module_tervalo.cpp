#include "sim/module_tervalo.h"

namespace sim {

TervaloModule::TervaloModule(std::unique_ptr<Controller> controller, const ModuleKnobs& knobs)
    : BluetoothModule(std::move(controller), knobs, kPowerOnRate) {}

}  // namespace sim
