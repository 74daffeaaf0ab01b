// In-process modules: a name, exported functions and an attach entry,
// registered by the card model, the tests and the driver's own test harness
// through the test seam. LoadLibrary looks here first (on the host there is
// nothing else). A name matches case-insensitively (a name without an
// extension means ".dll", and a directory part is ignored); the attach entry
// runs with DLL_PROCESS_ATTACH at the first load and references are counted;
// FreeLibrary runs it with DLL_PROCESS_DETACH at the last release. When the
// attach entry refuses, the module gets DLL_PROCESS_DETACH at once, as on
// the platform, and LoadLibrary answers null with ERROR_DLL_INIT_FAILED.
//
// Registering a name again (or unregistering it) while the earlier module is
// loaded leaves the loaded instance working for the handles already given
// out, but the next LoadLibrary of the name loads the new module afresh, with
// its attach entry: each test gets the modules it registered, whatever an
// earlier test left loaded.
//
// The loader lock is re-entrant and held while an attach entry runs, so an
// attach entry may load other modules (the driver's loads PCMCIA.DLL and
// CEDDK.DLL).
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/common/backend_common.h"
#include "platform/constants.h"
#include "platform/platform.h"

namespace plat {
namespace common {
namespace {

constexpr uint32_t kErrorDllInitFailed = 1114;  // ERROR_DLL_INIT_FAILED

struct Module {
    std::unordered_map<std::string, void*> exports;
    DllMainProc attach = nullptr;
};

struct LoadedModule {
    std::shared_ptr<const Module> module;  // fixed while loaded
    std::u16string key;
    uint32_t references = 0;
};

struct Loader {
    std::recursive_mutex lock;  // the loader lock; outermost of the backend
    std::unordered_map<std::u16string, std::shared_ptr<const Module>> registered;
    std::unordered_map<std::u16string, uintptr_t> handleByKey;
    std::unordered_map<uintptr_t, LoadedModule> loaded;
};

Loader& TheLoader() {
    static Loader* loader = new Loader;  // outlives detached threads
    return *loader;
}

std::u16string ModuleKey(const std::u16string& name) {
    std::u16string key;
    const size_t slash = name.find_last_of(u"\\/");
    for (char16_t c : name.substr(slash == std::u16string::npos ? 0 : slash + 1)) {
        key.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 0x20) : c);
    }
    if (key.find(u'.') == std::u16string::npos) key += u".dll";
    return key;
}

}  // namespace

bool LoadInProcessModule(const WChar* fileName, Handle* result) {
    const std::u16string key = ModuleKey(fileName);
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> guard(loader.lock);

    auto loadedIt = loader.handleByKey.find(key);
    if (loadedIt != loader.handleByKey.end()) {
        loader.loaded[loadedIt->second].references += 1;
        *result = reinterpret_cast<Handle>(loadedIt->second);
        return true;
    }
    auto registeredIt = loader.registered.find(key);
    if (registeredIt == loader.registered.end()) return false;
    std::shared_ptr<const Module> module = registeredIt->second;
    const uintptr_t value = NewModuleHandleValue();
    // Entered before the attach entry runs, so that it can bind its own
    // module and load itself again, as on the platform.
    loader.loaded[value] = LoadedModule{module, key, 1};
    loader.handleByKey[key] = value;
    Handle handle = reinterpret_cast<Handle>(value);
    if (module->attach != nullptr && module->attach(handle, DLL_PROCESS_ATTACH, nullptr) == kFalse) {
        module->attach(handle, DLL_PROCESS_DETACH, nullptr);
        loader.loaded.erase(value);
        loader.handleByKey.erase(key);
        SetLastError(kErrorDllInitFailed);
        handle = nullptr;
    }
    *result = handle;
    return true;
}

bool NarrowProcName(const WChar* procName, std::string* narrow) {
    narrow->clear();
    for (const WChar* c = procName; *c != 0; ++c) {
        if (*c >= 0x80) return false;
        narrow->push_back(static_cast<char>(*c));
    }
    return true;
}

bool InProcessProcAddress(Handle module, const WChar* procName, void** function) {
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> guard(loader.lock);
    auto it = loader.loaded.find(reinterpret_cast<uintptr_t>(module));
    if (it == loader.loaded.end()) return false;
    *function = nullptr;
    // Small values are ordinals; in-process modules export by name only.
    if (reinterpret_cast<uintptr_t>(procName) < 0x10000u) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return true;
    }
    std::string name;
    auto exported = NarrowProcName(procName, &name) ? it->second.module->exports.find(name)
                                                    : it->second.module->exports.end();
    if (exported == it->second.module->exports.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return true;
    }
    *function = exported->second;
    return true;
}

bool FreeInProcessModule(Handle module, BOOL* result) {
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> guard(loader.lock);
    auto it = loader.loaded.find(reinterpret_cast<uintptr_t>(module));
    if (it == loader.loaded.end()) return false;
    *result = kTrue;
    if (--it->second.references != 0) return true;
    std::shared_ptr<const Module> unloading = it->second.module;
    auto byKey = loader.handleByKey.find(it->second.key);
    if (byKey != loader.handleByKey.end() && byKey->second == it->first) loader.handleByKey.erase(byKey);
    loader.loaded.erase(it);
    if (unloading->attach != nullptr) unloading->attach(module, DLL_PROCESS_DETACH, nullptr);
    return true;
}

void RegisterInProcessModule(const std::u16string& name, const ExportEntry* exports, size_t exportCount,
                             DllMainProc attach) {
    auto module = std::make_shared<Module>();
    for (size_t i = 0; i < exportCount; ++i) {
        if (exports[i].name != nullptr) module->exports[exports[i].name] = exports[i].function;
    }
    module->attach = attach;
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> guard(loader.lock);
    const std::u16string key = ModuleKey(name);
    loader.registered[key] = std::move(module);
    loader.handleByKey.erase(key);  // the next load takes the new module
}

void UnregisterInProcessModule(const std::u16string& name) {
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> guard(loader.lock);
    const std::u16string key = ModuleKey(name);
    loader.registered.erase(key);
    loader.handleByKey.erase(key);
}

}  // namespace common
}  // namespace plat
