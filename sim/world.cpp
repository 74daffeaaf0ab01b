// The card's world in one object.
#include "sim/world.h"

namespace sim {

World::World(const WorldOptions& options)
    : options_(options),
      cardServices_(options.cardServices),
      devices_(std::make_unique<DeviceManager>(options.deviceManager)) {}

World::~World() { devices_.reset(); }

Socket& World::GetSocket(uint8_t number) { return cardServices_.AddSocket(number); }

Card& World::InsertCard(uint8_t socket, std::unique_ptr<Module> module, CardOptions options) {
    if (options.pacing == LinkPacing::Default)
        options.pacing = options_.paced ? LinkPacing::Paced : LinkPacing::Unpaced;
    return GetSocket(socket).InsertCard(options, std::move(module));
}

Card* World::InsertCard(uint8_t socket, uint8_t typeCode, const ModuleOptions& module, CardOptions options) {
    std::unique_ptr<BluetoothModule> made = MakeModule(typeCode, module);
    if (!made) return nullptr;
    options.typeCode = typeCode;
    return &InsertCard(socket, std::move(made), options);
}

}  // namespace sim
