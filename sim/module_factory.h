// Builds the Bluetooth module that sits on a card's link, with the
// controller behind it and the knobs tests turn.
//
//   auto module = sim::MakeModule(2, options);   // Ericsson card
//   sim::BluetoothModule* knobs = module.get();  // keep before handing over
//   card.AttachModule(std::move(module));        // a unique_ptr<sim::Module>
//
// Card type 2 gets the Ericsson module (57600 after reset, rate changed only
// by its vendor command 0xFC09); every other type gets the Tervalo module,
// which runs at the rate its card latched (sim::Module::LatchRate).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/bluetooth_module.h"
#include "sim/controller.h"

namespace sim {

enum class ControllerKind {
    Builtin,  // sim/builtin_controller: a table of command handlers
    Btvirt,   // BlueZ's emulator over its BR/EDR unix socket
};

struct ModuleOptions {
    ControllerKind controller = ControllerKind::Builtin;
    // Builtin: the address Read_BD_ADDR reports.
    BdAddr address = kDefaultBdAddr;
    // Btvirt: the path of btvirt's BR/EDR socket; empty: /tmp/bt-server-bredr
    // (hold a BtvirtServer while the module lives to have btvirt running).
    std::string btvirtSocketPath;
    // The module's knobs at power-on; all of them can be changed later on the
    // BluetoothModule.
    ModuleKnobs knobs;
};

// The card type's module with the controller the options choose. Returns
// nullptr when the controller cannot be reached (btvirt's socket refuses).
std::unique_ptr<BluetoothModule> MakeModule(uint8_t cardType, const ModuleOptions& options);

// The same with a controller of the caller's own (options.controller and the
// controller fields are ignored). Returns nullptr when controller is null.
std::unique_ptr<BluetoothModule> MakeModule(uint8_t cardType, const ModuleOptions& options,
                                            std::unique_ptr<Controller> controller);

}  // namespace sim
