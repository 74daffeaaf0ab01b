// Registry configuration read at KVZ_Init.
//
// Values are queried into zeroed buffers of their own, never straight into
// the fields they set: a value shorter than its buffer then gives its own
// bytes zero-extended, and a failed query (which leaves the buffer undefined)
// changes nothing.
#include "driver/registry_config.h"

#include <algorithm>
#include <cstddef>

#include "device/device_context.h"
#include "platform/constants.h"
#include "platform/platform.h"

InterlockedWord ioAddress{kDefaultIoAddress};

namespace {

const plat::WChar kGlobalKey[] = u"Software\\Brantvik\\Bluetooth\\BTCard";
const plat::WChar kGlobalAddressValue[] = u"IoAddress";
const plat::WChar kActiveAddressValue[] = u"IOAddress";
const plat::WChar kSocketValue[] = u"Sckt";
constexpr uint32_t kGlobalAddressBuffer = 80;
constexpr uint32_t kActiveAddressBuffer = 4;

class RegistryKey {
public:
    RegistryKey(const plat::WChar* path, uint32_t access) {
        if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, path, 0, access, &key_) != plat::ERROR_SUCCESS) {
            key_ = nullptr;
        }
    }
    ~RegistryKey() {
        if (key_ != nullptr) plat::RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    bool IsOpen() const { return key_ != nullptr; }

    // The value's bytes into `buffer` (capacity bytes, zeroed first); the
    // value's length, or -1 when it is missing or longer than the buffer.
    long Query(const plat::WChar* name, uint8_t* buffer, uint32_t capacity) const {
        std::fill(buffer, buffer + capacity, 0);
        uint32_t length = capacity;
        if (plat::RegQueryValueEx(key_, name, nullptr, nullptr, buffer, &length) != plat::ERROR_SUCCESS) return -1;
        return static_cast<long>(std::min(length, capacity));
    }

private:
    plat::HKey key_ = nullptr;
};

// A 32-bit address from the value's first bytes, little-endian, zero-extended.
// A value without bytes names no address and leaves ioAddress alone.
void TakeAddress(const uint8_t* bytes, long length) {
    if (length <= 0) return;
    const auto used = static_cast<size_t>(std::min<long>(length, 4));
    uint32_t address = 0;
    for (size_t i = 0; i < used; ++i) address |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    ioAddress = address;
}

}  // namespace

void ReadGlobalConfig() {
    RegistryKey key(kGlobalKey, plat::KEY_READ);
    if (!key.IsOpen()) return;
    uint8_t buffer[kGlobalAddressBuffer];
    TakeAddress(buffer, key.Query(kGlobalAddressValue, buffer, sizeof buffer));
}

uint32_t ReadActiveKey(const plat::WChar* activeKeyPath, DeviceContext* ctx) {
    if (activeKeyPath == nullptr) return 0;
    RegistryKey key(activeKeyPath, 0);
    if (!key.IsOpen()) return 0;

    uint8_t socket[sizeof(plat::CARD_SOCKET_HANDLE)];
    const long socketLength = key.Query(kSocketValue, socket, sizeof socket);
    if (socketLength < 0) return 0;
    // Zero-extended like the addresses: a one-byte value names the socket
    // and function 0, whatever the field held before.
    ctx->socket.uSocket = socket[0];
    ctx->socket.uFunction = socket[1];

    uint8_t address[kActiveAddressBuffer];
    TakeAddress(address, key.Query(kActiveAddressValue, address, sizeof address));
    return 1;
}
