// The device manager against a fake driver library registered here: keys
// written, the library loaded with its attach entry, the entry points bound
// by prefix and called, and a library that lacks one refused.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "sim/device_manager.h"

namespace sim {
namespace {

// What the fake driver saw.
struct FakeDriverLog {
    std::mutex mutex;
    int attaches = 0;
    int detaches = 0;
    bool refuseAttach = false;
    std::vector<std::string> calls;  // "<prefix>_<Name>"
    std::vector<std::u16string> initPaths;
    std::vector<std::vector<uint8_t>> sckt;
    std::vector<uint32_t> ioAddress;  // 0 when absent
    uint32_t globalIoAddress = 0;

    void Call(const std::string& name) {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(name);
    }
};

FakeDriverLog& Log() {
    static FakeDriverLog log;
    return log;
}

std::vector<uint8_t> QueryValue(const char16_t* keyPath, const char16_t* value) {
    plat::HKey key = nullptr;
    if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, keyPath, 0, 0, &key) != plat::ERROR_SUCCESS) return {};
    uint8_t data[80];
    uint32_t length = sizeof data;
    uint32_t type = 0;
    std::vector<uint8_t> out;
    if (plat::RegQueryValueEx(key, value, nullptr, &type, data, &length) == plat::ERROR_SUCCESS) {
        out.assign(data, data + length);
    }
    plat::RegCloseKey(key);
    return out;
}

uint32_t Dword(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 4) return 0;
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

plat::BOOL FakeAttach(plat::Handle, uint32_t reason, void*) {
    std::lock_guard<std::mutex> guard(Log().mutex);
    if (reason == plat::DLL_PROCESS_ATTACH) {
        Log().attaches += 1;
        return Log().refuseAttach ? plat::kFalse : plat::kTrue;
    }
    if (reason == plat::DLL_PROCESS_DETACH) Log().detaches += 1;
    return plat::kTrue;
}

// One set of entry points per prefix; the device handle is 100 + socket.
template <const char* Prefix>
struct FakeEntryPoints {
    static std::string Name(const char* name) { return std::string(Prefix) + "_" + name; }
    static uintptr_t Init(const plat::WChar* path) {
        Log().Call(Name("Init"));
        const std::vector<uint8_t> sckt = QueryValue(path, u"Sckt");
        const uint32_t io = Dword(QueryValue(path, u"IOAddress"));
        const uint32_t global = Dword(QueryValue(u"Software\\Brantvik\\Bluetooth\\BTCard", u"IoAddress"));
        std::lock_guard<std::mutex> guard(Log().mutex);
        Log().initPaths.push_back(path);
        Log().sckt.push_back(sckt);
        Log().ioAddress.push_back(io);
        Log().globalIoAddress = global;
        if (sckt.size() != 2) return 0;
        return 100 + sckt[0];
    }
    static plat::BOOL Deinit(uintptr_t) {
        Log().Call(Name("Deinit"));
        return plat::kTrue;
    }
    static uintptr_t Open(uintptr_t device, uint32_t, uint32_t) {
        Log().Call(Name("Open"));
        return device + 1000;
    }
    static plat::BOOL Close(uintptr_t) {
        Log().Call(Name("Close"));
        return plat::kTrue;
    }
    static uint32_t Read(uintptr_t, void* buffer, uint32_t count) {
        Log().Call(Name("Read"));
        std::memset(buffer, 0xAB, count);
        return count;
    }
    static uint32_t Write(uintptr_t, const void*, uint32_t count) {
        Log().Call(Name("Write"));
        return count;
    }
    static uint32_t Seek(uintptr_t, int32_t, uint32_t) {
        Log().Call(Name("Seek"));
        return 0;
    }
    static plat::BOOL IOControl(uintptr_t, uint32_t code, uint8_t*, uint32_t, uint8_t* out, uint32_t outLength,
                                uint32_t* returned) {
        Log().Call(Name("IOControl"));
        if (out != nullptr && outLength >= 4) std::memcpy(out, &code, 4);
        if (returned != nullptr) *returned = 4;
        return plat::kTrue;
    }
    static void PowerUp(uintptr_t) { Log().Call(Name("PowerUp")); }
    static void PowerDown(uintptr_t) { Log().Call(Name("PowerDown")); }

    static void AddExports(std::vector<plat::ExportEntry>* exports, const std::string& leaveOut,
                           std::vector<std::string>* names) {
        const std::pair<const char*, void*> table[] = {
            {"Init", reinterpret_cast<void*>(&Init)},       {"Deinit", reinterpret_cast<void*>(&Deinit)},
            {"Open", reinterpret_cast<void*>(&Open)},       {"Close", reinterpret_cast<void*>(&Close)},
            {"Read", reinterpret_cast<void*>(&Read)},       {"Write", reinterpret_cast<void*>(&Write)},
            {"Seek", reinterpret_cast<void*>(&Seek)},       {"IOControl", reinterpret_cast<void*>(&IOControl)},
            {"PowerUp", reinterpret_cast<void*>(&PowerUp)}, {"PowerDown", reinterpret_cast<void*>(&PowerDown)},
        };
        for (const auto& row : table) {
            const std::string name = Name(row.first);
            if (name == leaveOut) continue;
            names->push_back(name);
            exports->push_back(plat::ExportEntry{nullptr, row.second});
        }
    }
};

constexpr char kKvz[] = "KVZ";
constexpr char kCom[] = "COM";

// The fake driver library, registered under "FAKEDRV.DLL" for each test.
class FakeDriverLibrary : public ::testing::Test {
protected:
    static constexpr const char16_t* kName = u"FAKEDRV.DLL";

    void Register(const std::string& leaveOut = "") {
        names_.clear();
        exports_.clear();
        FakeEntryPoints<kKvz>::AddExports(&exports_, leaveOut, &names_);
        FakeEntryPoints<kCom>::AddExports(&exports_, leaveOut, &names_);
        for (size_t i = 0; i < exports_.size(); ++i) exports_[i].name = names_[i].c_str();
        plat::host::RegisterModule(kName, exports_.data(), exports_.size(), &FakeAttach);
    }
    void SetUp() override {
        std::lock_guard<std::mutex> guard(Log().mutex);
        Log().attaches = Log().detaches = 0;
        Log().refuseAttach = false;
        Log().calls.clear();
        Log().initPaths.clear();
        Log().sckt.clear();
        Log().ioAddress.clear();
        Log().globalIoAddress = 0;
    }
    void TearDown() override { plat::host::UnregisterModule(kName); }

    DeviceManagerOptions Options(const std::string& prefix = "KVZ") {
        DeviceManagerOptions options;
        options.libraryName = kName;
        options.prefix = prefix;
        return options;
    }

    std::vector<std::string> names_;
    std::vector<plat::ExportEntry> exports_;
};

TEST_F(FakeDriverLibrary, ActivationWritesTheKeysLoadsTheLibraryAndCallsInit) {
    Register();
    DeviceManager manager(Options());
    manager.WriteGlobalKey(0x320u);
    DeviceKeys keys;
    keys.socket = 1;
    keys.ioAddress = 0x340u;
    std::string error;
    Device* device = manager.ActivateDevice(keys, &error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(device->Handle(), 101u);
    std::lock_guard<std::mutex> guard(Log().mutex);
    EXPECT_EQ(Log().attaches, 1);
    ASSERT_EQ(Log().initPaths.size(), 1u);
    EXPECT_EQ(Log().initPaths[0], device->ActiveKeyPath());
    EXPECT_EQ(Log().initPaths[0].rfind(u"Drivers\\Active\\", 0), 0u);
    EXPECT_EQ(Log().sckt[0], (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(Log().ioAddress[0], 0x340u);
    EXPECT_EQ(Log().globalIoAddress, 0x320u);
}

TEST_F(FakeDriverLibrary, KeysWithoutAnAddressHoldOnlyTheSocket) {
    Register();
    DeviceManager manager(Options());
    manager.WriteGlobalKey(std::nullopt);
    ASSERT_NE(manager.ActivateDevice(DeviceKeys{}), nullptr);
    std::lock_guard<std::mutex> guard(Log().mutex);
    EXPECT_EQ(Log().sckt[0], (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(Log().ioAddress[0], 0u);
    EXPECT_EQ(Log().globalIoAddress, 0u);
}

class EntryPointPrefix : public FakeDriverLibrary, public ::testing::WithParamInterface<const char*> {};

TEST_P(EntryPointPrefix, EveryCallReachesTheEntryPointOfThatPrefix) {
    Register();
    const std::string prefix = GetParam();
    DeviceManager manager(Options(prefix));
    Device* device = manager.ActivateDevice(DeviceKeys{});
    ASSERT_NE(device, nullptr);
    const uintptr_t open = device->Open();
    EXPECT_EQ(open, 1100u);
    uint8_t buffer[4] = {};
    EXPECT_EQ(device->Read(open, buffer, 4), 4u);
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_EQ(device->Write(open, buffer, 3), 3u);
    EXPECT_EQ(device->Seek(open, 0, 0), 0u);
    uint32_t out = 0;
    uint32_t returned = 0;
    EXPECT_EQ(device->IOControl(open, 0x1B0048, nullptr, 0, &out, 4, &returned), plat::kTrue);
    EXPECT_EQ(out, 0x1B0048u);
    device->PowerUp();
    device->PowerDown();
    EXPECT_EQ(device->Close(open), plat::kTrue);
    EXPECT_TRUE(manager.DeactivateDevice(device));
    std::vector<std::string> expected;
    for (const char* name :
         {"Init", "Open", "Read", "Write", "Seek", "IOControl", "PowerUp", "PowerDown", "Close", "Deinit"}) {
        expected.push_back(prefix + "_" + name);
    }
    std::lock_guard<std::mutex> guard(Log().mutex);
    EXPECT_EQ(Log().calls, expected);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, EntryPointPrefix, ::testing::Values("KVZ", "COM"),
                         [](const ::testing::TestParamInfo<const char*>& row) { return std::string(row.param); });

TEST_F(FakeDriverLibrary, LibraryLackingAnEntryPointIsRefused) {
    Register("KVZ_Seek");
    DeviceManager manager(Options());
    std::string error;
    EXPECT_EQ(manager.ActivateDevice(DeviceKeys{}, &error), nullptr);
    EXPECT_NE(error.find("KVZ_Seek"), std::string::npos) << error;
    EXPECT_FALSE(manager.DriverLoaded());
    std::lock_guard<std::mutex> guard(Log().mutex);
    EXPECT_TRUE(Log().initPaths.empty());
    EXPECT_EQ(Log().detaches, 1);  // freed again
}

TEST_F(FakeDriverLibrary, LibraryWhoseAttachRefusesIsReported) {
    Register();
    Log().refuseAttach = true;
    DeviceManager manager(Options());
    std::string error;
    EXPECT_FALSE(manager.LoadDriver(&error));
    EXPECT_EQ(error, "driver library refused to load");
}

TEST_F(FakeDriverLibrary, MissingLibraryIsReported) {
    DeviceManager manager(Options());
    std::string error;
    EXPECT_FALSE(manager.LoadDriver(&error));
    EXPECT_EQ(error, "driver library not found");
}

TEST_F(FakeDriverLibrary, InitRefusalRemovesTheKey) {
    Register();
    DeviceManager manager(Options());
    DeviceKeys keys;
    keys.rawSckt = std::vector<uint8_t>{0, 0, 0, 0};
    std::string error;
    EXPECT_EQ(manager.ActivateDevice(keys, &error), nullptr);
    EXPECT_EQ(error, "KVZ_Init returned 0");
    std::u16string path;
    {
        std::lock_guard<std::mutex> guard(Log().mutex);
        ASSERT_EQ(Log().sckt.size(), 1u);
        EXPECT_EQ(Log().sckt[0].size(), 4u);
        path = Log().initPaths[0];
    }
    plat::HKey key = nullptr;
    EXPECT_NE(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, &key), plat::ERROR_SUCCESS);
}

TEST_F(FakeDriverLibrary, SeveralDevicesEachWithTheirOwnKey) {
    Register();
    DeviceManager manager(Options());
    DeviceKeys first;
    first.socket = 0;
    DeviceKeys second;
    second.socket = 1;
    Device* a = manager.ActivateDevice(first);
    Device* b = manager.ActivateDevice(second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->ActiveKeyPath(), b->ActiveKeyPath());
    EXPECT_EQ(a->Handle(), 100u);
    EXPECT_EQ(b->Handle(), 101u);
    EXPECT_EQ(manager.ActiveDevices(), 2u);
    const std::u16string pathA = a->ActiveKeyPath();
    ASSERT_TRUE(manager.DeactivateDevice(a));
    plat::HKey key = nullptr;
    EXPECT_NE(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, pathA.c_str(), 0, 0, &key), plat::ERROR_SUCCESS);
    EXPECT_FALSE(manager.DeactivateDevice(a));
    std::lock_guard<std::mutex> guard(Log().mutex);
    EXPECT_EQ(Log().attaches, 1);  // one load for both
}

TEST_F(FakeDriverLibrary, DestructionDeinitialisesAndUnloads) {
    Register();
    {
        DeviceManager manager(Options());
        ASSERT_NE(manager.ActivateDevice(DeviceKeys{}), nullptr);
    }
    std::lock_guard<std::mutex> guard(Log().mutex);
    ASSERT_FALSE(Log().calls.empty());
    EXPECT_EQ(Log().calls.back(), "KVZ_Deinit");
    EXPECT_EQ(Log().detaches, 1);
}

}  // namespace
}  // namespace sim
