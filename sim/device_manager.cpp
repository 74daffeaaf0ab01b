// The device manager: registry keys, library loading, entry point binding
// and the calls a device's users make.
#include "sim/device_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/constants.h"
#include "platform/platform.h"

namespace sim {

namespace {

const char16_t kGlobalKey[] = u"Software\\Brantvik\\Bluetooth\\BTCard";

// Active keys are numbered over the whole process: the registry is shared by
// every device manager of the process.
std::u16string NextActiveKey() {
    static std::atomic<uint32_t> next{1};
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02u", static_cast<unsigned>(next.fetch_add(1)));
    std::u16string path = u"Drivers\\Active\\";
    for (const char* p = digits; *p != 0; ++p) path.push_back(static_cast<char16_t>(*p));
    return path;
}

bool SetDword(plat::HKey key, const char16_t* name, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return plat::RegSetValueEx(key, name, plat::REG_DWORD, bytes, 4) == plat::ERROR_SUCCESS;
}

}  // namespace

// ---- Device. ----

uintptr_t Device::Open(uint32_t access, uint32_t shareMode) const { return entry_.Open(handle_, access, shareMode); }
plat::BOOL Device::Close(uintptr_t open) const { return entry_.Close(open); }
uint32_t Device::Read(uintptr_t open, void* buffer, uint32_t count) const { return entry_.Read(open, buffer, count); }
uint32_t Device::Write(uintptr_t open, const void* buffer, uint32_t count) const {
    return entry_.Write(open, buffer, count);
}
uint32_t Device::Seek(uintptr_t open, int32_t amount, uint32_t type) const { return entry_.Seek(open, amount, type); }
plat::BOOL Device::IOControl(uintptr_t open, uint32_t code, const void* in, uint32_t inLength, void* out,
                             uint32_t outLength, uint32_t* bytesReturned) const {
    return entry_.IOControl(open, code, const_cast<uint8_t*>(static_cast<const uint8_t*>(in)), inLength,
                            static_cast<uint8_t*>(out), outLength, bytesReturned);
}
void Device::PowerUp() const { entry_.PowerUp(handle_); }
void Device::PowerDown() const { entry_.PowerDown(handle_); }

// ---- DeviceManager. ----

DeviceManager::DeviceManager(const DeviceManagerOptions& options) : options_(options) {}

DeviceManager::~DeviceManager() {
    UnloadDriver();
    if (wroteGlobalKey_) plat::RegDeleteKey(plat::HKEY_LOCAL_MACHINE, kGlobalKey);
}

void DeviceManager::WriteGlobalKey(std::optional<uint32_t> ioAddress) {
    // A key written afresh: an earlier "IoAddress" does not linger.
    plat::RegDeleteKey(plat::HKEY_LOCAL_MACHINE, kGlobalKey);
    plat::HKey key = nullptr;
    if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, kGlobalKey, &key) != plat::ERROR_SUCCESS) return;
    if (ioAddress) SetDword(key, u"IoAddress", *ioAddress);
    plat::RegCloseKey(key);
    wroteGlobalKey_ = true;
}

bool DeviceManager::LoadDriver(std::string* error) {
    std::lock_guard<RecursiveMutex> lock(mutex_);
    if (library_ != nullptr) return true;
    plat::Handle library = plat::LoadLibrary(options_.libraryName.c_str());
    if (library == nullptr) {
        if (error != nullptr) {
            *error = plat::GetLastError() == plat::ERROR_MOD_NOT_FOUND ? "driver library not found"
                                                                       : "driver library refused to load";
        }
        return false;
    }
    StreamEntryPoints entry;
    void** slots[10] = {
        reinterpret_cast<void**>(&entry.Init),    reinterpret_cast<void**>(&entry.Deinit),
        reinterpret_cast<void**>(&entry.Open),    reinterpret_cast<void**>(&entry.Close),
        reinterpret_cast<void**>(&entry.Read),    reinterpret_cast<void**>(&entry.Write),
        reinterpret_cast<void**>(&entry.Seek),    reinterpret_cast<void**>(&entry.IOControl),
        reinterpret_cast<void**>(&entry.PowerUp), reinterpret_cast<void**>(&entry.PowerDown),
    };
    for (size_t i = 0; i < 10; ++i) {
        const std::string name = options_.prefix + "_" + kStreamEntryPointNames[i];
        const std::u16string wideName(name.begin(), name.end());
        void* function = plat::GetProcAddress(library, wideName.c_str());
        if (function == nullptr) {
            if (error != nullptr) *error = "driver library lacks " + name;
            plat::FreeLibrary(library);
            return false;
        }
        *slots[i] = function;
    }
    library_ = library;
    entry_ = entry;
    return true;
}

void DeviceManager::UnloadDriver() {
    std::lock_guard<RecursiveMutex> lock(mutex_);
    while (!devices_.empty()) DeactivateDevice(devices_.back().get());
    if (library_ != nullptr) plat::FreeLibrary(library_);
    library_ = nullptr;
    entry_ = StreamEntryPoints{};
}

Device* DeviceManager::ActivateDevice(const DeviceKeys& keys, std::string* error) {
    std::lock_guard<RecursiveMutex> lock(mutex_);
    const std::u16string path = NextActiveKey();
    plat::HKey key = nullptr;
    if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, path.c_str(), &key) != plat::ERROR_SUCCESS) {
        if (error != nullptr) *error = "cannot create the active key";
        return nullptr;
    }
    std::vector<uint8_t> sckt = keys.rawSckt ? *keys.rawSckt : std::vector<uint8_t>{keys.socket, keys.function};
    plat::RegSetValueEx(key, u"Sckt", plat::REG_BINARY, sckt.data(), static_cast<uint32_t>(sckt.size()));
    if (keys.ioAddress) SetDword(key, u"IOAddress", *keys.ioAddress);
    plat::RegCloseKey(key);

    if (!LoadDriver(error)) {
        plat::RegDeleteKey(plat::HKEY_LOCAL_MACHINE, path.c_str());
        return nullptr;
    }
    const uintptr_t handle = entry_.Init(path.c_str());
    if (handle == 0) {
        if (error != nullptr) *error = options_.prefix + "_Init returned 0";
        plat::RegDeleteKey(plat::HKEY_LOCAL_MACHINE, path.c_str());
        return nullptr;
    }
    devices_.push_back(std::unique_ptr<Device>(new Device(entry_, handle, path, keys)));
    return devices_.back().get();
}

bool DeviceManager::DeactivateDevice(Device* device) {
    std::lock_guard<RecursiveMutex> lock(mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [device](const std::unique_ptr<Device>& d) { return d.get() == device; });
    if (it == devices_.end()) return false;
    std::unique_ptr<Device> owned = std::move(*it);
    devices_.erase(it);
    owned->entry_.Deinit(owned->handle_);
    plat::RegDeleteKey(plat::HKEY_LOCAL_MACHINE, owned->activeKey_.c_str());
    return true;
}

}  // namespace sim
