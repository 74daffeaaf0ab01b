// The registry: the platform's own (under Wine, the prefix's real
// HKEY_LOCAL_MACHINE). Lengths and types pass through 32-bit locals, as the
// layer's uint32_t and the platform's DWORD are distinct types.
//
// RegOpenKeyEx ignores the access mask, as the device does (see there).
//
// RegDeleteKey deletes the key with everything below it, as the device's
// call does (the desktop's RegDeleteKeyW refuses a key with subkeys); that
// is RegDeleteTreeW on the named subkey.
//
// In the test programs' platform library (BTCARD_TEST_SEAMS) a process may
// keep HKEY_LOCAL_MACHINE to itself (BTCARD_PRIVATE_REGISTRY=1 in its
// environment; the Win32 tree's test programs run so): the key is then
// HKEY_CURRENT_USER\Software\btcard-tests\process-<id>, so that test
// programs running at once in one Wine prefix never see each other's device
// keys. The key carries the process's start time: a key left by an earlier
// process with the same id is emptied at the first use, one made by another
// module of this process (a driver library's copy of this backend) is kept.
// BTCARD.DLL as it ships always uses the platform's own key.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/win32_api.h"

namespace plat {
namespace {

using namespace win32backend;

#ifdef BTCARD_TEST_SEAMS

bool PrivateRegistryAsked() {
    const char* setting = std::getenv("BTCARD_PRIVATE_REGISTRY");
    return setting != nullptr && *setting != '\0' && std::strcmp(setting, "0") != 0;
}

// The process's own HKEY_LOCAL_MACHINE, or null when it uses the real one.
HKEY PrivateLocalMachine() {
    static const HKEY root = []() -> HKEY {
        if (!PrivateRegistryAsked()) return nullptr;
        const std::wstring path = L"Software\\btcard-tests\\process-" + std::to_wstring(::GetCurrentProcessId());
        FILETIME created{}, exited{}, kernel{}, user{};
        ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
        HKEY key = nullptr;
        for (int attempt = 0; attempt < 2 && key == nullptr; ++attempt) {
            if (::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr) != ERROR_SUCCESS) {
                break;
            }
            FILETIME owner{};
            DWORD length = sizeof owner;
            const LONG found = ::RegQueryValueExW(key, L"process-start", nullptr, nullptr,
                                                  reinterpret_cast<BYTE*>(&owner), &length);
            if (found == ERROR_FILE_NOT_FOUND) {
                ::RegSetValueExW(key, L"process-start", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&created),
                                 sizeof created);
            } else if (found != ERROR_SUCCESS || std::memcmp(&owner, &created, sizeof owner) != 0) {
                ::RegCloseKey(key);  // an earlier process's: emptied, then made afresh
                key = nullptr;
                ::RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
            }
        }
        // A test program that cannot keep to itself must not touch the shared keys.
        if (key == nullptr) std::abort();
        return key;
    }();
    return root;
}

// A key that names the parent of an open, create, query or delete.
HKEY ParentKey(HKey key) {
    HKEY native = NativeKey(key);
    if (native == HKEY_LOCAL_MACHINE) {
        if (HKEY own = PrivateLocalMachine()) return own;
    }
    return native;
}

#else

HKEY ParentKey(HKey key) { return NativeKey(key); }

#endif  // BTCARD_TEST_SEAMS

}  // namespace

long RegOpenKeyEx(HKey key, const WChar* subKey, uint32_t options, uint32_t, HKey* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY opened = nullptr;
    // The device has no access rights on keys: it ignores the access asked
    // for (the driver passes 0), and every handle reads and writes. The
    // desktop grants only what is asked, so the platform is asked for all
    // that the caller may have.
    const LONG status = ::RegOpenKeyExW(ParentKey(key), Wide(subKey), options, MAXIMUM_ALLOWED, &opened);
    *result = status == ERROR_SUCCESS ? LayerKey(opened) : nullptr;
    return status;
}

long RegQueryValueEx(HKey key, const WChar* valueName, uint32_t* reserved, uint32_t* type, uint8_t* data,
                     uint32_t* dataLength) {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    DWORD nativeType = 0;
    DWORD length = dataLength != nullptr ? *dataLength : 0;
    const LONG status = ::RegQueryValueExW(ParentKey(key), Wide(valueName), nullptr,
                                           type != nullptr ? &nativeType : nullptr, data,
                                           dataLength != nullptr ? &length : nullptr);
    if (type != nullptr && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)) *type = nativeType;
    if (dataLength != nullptr && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)) *dataLength = length;
    return status;
}

long RegCloseKey(HKey key) { return ::RegCloseKey(NativeKey(key)); }

long RegCreateKeyEx(HKey key, const WChar* subKey, HKey* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY created = nullptr;
    const LONG status = ::RegCreateKeyExW(ParentKey(key), Wide(subKey), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          KEY_ALL_ACCESS, nullptr, &created, nullptr);
    *result = status == ERROR_SUCCESS ? LayerKey(created) : nullptr;
    return status;
}

long RegSetValueEx(HKey key, const WChar* valueName, uint32_t type, const uint8_t* data, uint32_t dataLength) {
    return ::RegSetValueExW(ParentKey(key), Wide(valueName), 0, type, data, dataLength);
}

long RegDeleteKey(HKey key, const WChar* subKey) {
    // A null or empty name would make RegDeleteTreeW empty `key` itself.
    if (subKey == nullptr || *subKey == 0) return ERROR_INVALID_PARAMETER;
    return ::RegDeleteTreeW(ParentKey(key), Wide(subKey));
}

}  // namespace plat
