#include "sim/module_factory.h"

#include "sim/btvirt_controller.h"
#include "sim/btvirt_server.h"
#include "sim/builtin_controller.h"
#include "sim/module_ericsson.h"
#include "sim/module_tervalo.h"

namespace sim {

namespace {
constexpr uint8_t kEricssonCard = 2;
}  // namespace

std::unique_ptr<BluetoothModule> MakeModule(uint8_t cardType, const ModuleOptions& options) {
    std::unique_ptr<Controller> controller;
    switch (options.controller) {
        case ControllerKind::Builtin:
            controller = std::make_unique<BuiltinController>(options.address);
            break;
        case ControllerKind::Btvirt:
            controller = BtvirtController::Connect(options.btvirtSocketPath.empty()
                                                       ? std::string(BtvirtServer::kBredrSocketPath)
                                                       : options.btvirtSocketPath);
            break;
    }
    return MakeModule(cardType, options, std::move(controller));
}

std::unique_ptr<BluetoothModule> MakeModule(uint8_t cardType, const ModuleOptions& options,
                                            std::unique_ptr<Controller> controller) {
    if (!controller) {
        return nullptr;
    }
    if (cardType == kEricssonCard) {
        return std::make_unique<EricssonModule>(std::move(controller), options.knobs);
    }
    return std::make_unique<TervaloModule>(std::move(controller), options.knobs);
}

}  // namespace sim
