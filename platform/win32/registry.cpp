// The registry: the platform's own (under Wine, the prefix's real
// HKEY_LOCAL_MACHINE). Lengths and types pass through 32-bit locals, as the
// layer's uint32_t and the platform's DWORD are distinct types.
//
// RegOpenKeyEx ignores the access mask, as the device does (see there).
//
// RegDeleteKey deletes the key with everything below it, as the device's
// call does (the desktop's RegDeleteKeyW refuses a key with subkeys); that
// is RegDeleteTreeW on the named subkey.
#include "platform/win32/win32_api.h"

namespace plat {

using namespace win32backend;

long RegOpenKeyEx(HKey key, const WChar* subKey, uint32_t options, uint32_t, HKey* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY opened = nullptr;
    // The device has no access rights on keys: it ignores the access asked
    // for (the driver passes 0), and every handle reads and writes. The
    // desktop grants only what is asked, so the platform is asked for all
    // that the caller may have.
    const LONG status = ::RegOpenKeyExW(NativeKey(key), Wide(subKey), options, MAXIMUM_ALLOWED, &opened);
    *result = status == ERROR_SUCCESS ? LayerKey(opened) : nullptr;
    return status;
}

long RegQueryValueEx(HKey key, const WChar* valueName, uint32_t* reserved, uint32_t* type, uint8_t* data,
                     uint32_t* dataLength) {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    DWORD nativeType = 0;
    DWORD length = dataLength != nullptr ? *dataLength : 0;
    const LONG status = ::RegQueryValueExW(NativeKey(key), Wide(valueName), nullptr, type != nullptr ? &nativeType : nullptr,
                                           data, dataLength != nullptr ? &length : nullptr);
    if (type != nullptr && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)) *type = nativeType;
    if (dataLength != nullptr && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)) *dataLength = length;
    return status;
}

long RegCloseKey(HKey key) { return ::RegCloseKey(NativeKey(key)); }

long RegCreateKeyEx(HKey key, const WChar* subKey, HKey* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY created = nullptr;
    const LONG status = ::RegCreateKeyExW(NativeKey(key), Wide(subKey), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          KEY_ALL_ACCESS, nullptr, &created, nullptr);
    *result = status == ERROR_SUCCESS ? LayerKey(created) : nullptr;
    return status;
}

long RegSetValueEx(HKey key, const WChar* valueName, uint32_t type, const uint8_t* data, uint32_t dataLength) {
    return ::RegSetValueExW(NativeKey(key), Wide(valueName), 0, type, data, dataLength);
}

long RegDeleteKey(HKey key, const WChar* subKey) {
    // A null or empty name would make RegDeleteTreeW empty `key` itself.
    if (subKey == nullptr || *subKey == 0) return ERROR_INVALID_PARAMETER;
    return ::RegDeleteTreeW(NativeKey(key), Wide(subKey));
}

}  // namespace plat
