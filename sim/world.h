// The card's world in one object, for tests and the btcard program: Card
// Services installed, sockets with cards and their modules, and the device
// manager that loads the driver.
//
//   sim::World world;                                       // paced links
//   sim::Card* card = world.InsertCard(0, sim::kEricssonCardType, sim::ModuleOptions{});
//                                                          // socket 0, I/O base 0x300
//   sim::Device* device = world.Devices().ActivateDevice({0});
//   uintptr_t open = device->Open();
//
// Destruction order: the device manager first (devices deinitialised, the
// library unloaded), then Card Services with its sockets and cards.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/card.h"
#include "sim/card_services.h"
#include "sim/device_manager.h"
#include "sim/module.h"
#include "sim/module_factory.h"
#include "sim/socket.h"

namespace sim {

struct WorldOptions {
    // The pacing of cards inserted with LinkPacing::Default.
    bool paced = true;
    CardServicesOptions cardServices;
    DeviceManagerOptions deviceManager;
};

class World {
public:
    explicit World(const WorldOptions& options = {});
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    CardServices& Services() { return cardServices_; }
    DeviceManager& Devices() { return *devices_; }
    // The socket, created empty on first use.
    Socket& GetSocket(uint8_t number);

    // Inserts a new card with its module into the socket (CE_CARD_INSERTION
    // is delivered before this returns). Pacing Default takes the world's.
    Card& InsertCard(uint8_t socket, std::unique_ptr<Module> module, CardOptions options = {});
    // The same with the module model of the card type (sim/module_factory.h);
    // options.typeCode becomes typeCode. Null when the module cannot be made
    // (btvirt's socket refuses). The module's knobs:
    //   static_cast<sim::BluetoothModule*>(card->GetModule())
    Card* InsertCard(uint8_t socket, uint8_t typeCode, const ModuleOptions& module, CardOptions options = {});

    bool Paced() const { return options_.paced; }

private:
    WorldOptions options_;
    CardServices cardServices_;
    std::unique_ptr<DeviceManager> devices_;  // destroyed first
};

}  // namespace sim
