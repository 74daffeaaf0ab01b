// What the platform's device manager does for a stream driver: it writes
// the driver's registry keys, loads the driver library by name through the
// platform loader (which runs its attach entry), binds the ten stream entry
// points by their prefix, calls Init with each device's active key and
// hands the other entry points to whoever uses the device.
//
//   sim::DeviceManager manager;                     // "BTCARD.DLL", prefix "KVZ"
//   sim::Device* device = manager.ActivateDevice({/*socket*/ 0});
//   uintptr_t open = device->Open();
//   device->Write(open, bytes, n);  ...  device->Close(open);
//   manager.DeactivateDevice(device);               // Deinit, key removed
//
// Keys (under HKEY_LOCAL_MACHINE):
//   "Software\Brantvik\Bluetooth\BTCard"   "IoAddress" REG_DWORD (optional)
//   "Drivers\Active\NN" per device         "Sckt" REG_BINARY socket, function
//                                          "IOAddress" REG_DWORD (optional)
// NN counts up over the whole process, so devices never share a key.
//
// Threads: a Device may be used from any number of threads at once, as the
// device manager's callers would; activation and deactivation are made by
// one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "sim/sim_threads.h"
#include "sim/stream_entry_points.h"

namespace sim {

struct DeviceManagerOptions {
    std::u16string libraryName = u"BTCARD.DLL";
    std::string prefix = "KVZ";  // entry points "<prefix>_Init" and so on
};

// What goes into a device's active key.
struct DeviceKeys {
    uint8_t socket = 0;
    uint8_t function = 0;
    std::optional<uint32_t> ioAddress;  // "IOAddress", when given
    // Raw "Sckt" bytes instead of socket and function (e.g. 4 bytes, which
    // the driver must refuse).
    std::optional<std::vector<uint8_t>> rawSckt;
};

// An activated device: its handle from Init and the entry points.
class Device {
public:
    uintptr_t Handle() const { return handle_; }
    const std::u16string& ActiveKeyPath() const { return activeKey_; }
    const DeviceKeys& Keys() const { return keys_; }

    // Generic read and write access, no sharing, as a serial port is opened.
    static constexpr uint32_t kReadWrite = 0xC0000000u;

    uintptr_t Open(uint32_t access = kReadWrite, uint32_t shareMode = 0) const;
    plat::BOOL Close(uintptr_t open) const;
    uint32_t Read(uintptr_t open, void* buffer, uint32_t count) const;
    uint32_t Write(uintptr_t open, const void* buffer, uint32_t count) const;
    uint32_t Seek(uintptr_t open, int32_t amount, uint32_t type) const;
    plat::BOOL IOControl(uintptr_t open, uint32_t code, const void* in, uint32_t inLength, void* out,
                         uint32_t outLength, uint32_t* bytesReturned) const;
    void PowerUp() const;
    void PowerDown() const;

private:
    friend class DeviceManager;
    Device(const StreamEntryPoints& entry, uintptr_t handle, std::u16string activeKey, DeviceKeys keys)
        : entry_(entry), handle_(handle), activeKey_(std::move(activeKey)), keys_(std::move(keys)) {}

    StreamEntryPoints entry_;
    uintptr_t handle_;
    std::u16string activeKey_;
    DeviceKeys keys_;
};

class DeviceManager {
public:
    explicit DeviceManager(const DeviceManagerOptions& options = {});
    // Deactivates every device still active, unloads the library and
    // removes the keys it wrote.
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Writes the global key, with "IoAddress" when given. Call before the
    // device's activation: the driver reads it at Init.
    void WriteGlobalKey(std::optional<uint32_t> ioAddress);

    // Loads the library and binds the ten entry points. False, with the
    // reason in *error, when the library is missing, its attach refused, or
    // an entry point is missing (then the library is freed again).
    bool LoadDriver(std::string* error = nullptr);
    bool DriverLoaded() const { return library_ != nullptr; }
    const StreamEntryPoints& EntryPoints() const { return entry_; }
    // Deactivates every device and frees the library.
    void UnloadDriver();

    // Writes the device's active key, loads the driver if needed and calls
    // Init. Null (reason in *error) when loading failed or Init returned 0;
    // the key is removed again then.
    Device* ActivateDevice(const DeviceKeys& keys, std::string* error = nullptr);
    // Calls Deinit and removes the active key. False for an unknown device.
    bool DeactivateDevice(Device* device);
    size_t ActiveDevices() const {
        std::lock_guard<RecursiveMutex> lock(mutex_);
        return devices_.size();
    }

private:
    // Like the platform's device manager, this one loads drivers and
    // activates and deactivates devices one at a time, whichever thread asks.
    mutable RecursiveMutex mutex_;
    DeviceManagerOptions options_;
    plat::Handle library_ = nullptr;
    StreamEntryPoints entry_;
    std::vector<std::unique_ptr<Device>> devices_;
    bool wroteGlobalKey_ = false;
};

}  // namespace sim
