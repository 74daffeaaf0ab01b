// The registry: an in-memory HKEY_LOCAL_MACHINE tree with typed values and
// the platform's rules. Key and value names match case-insensitively, the
// path separator is the backslash, and a query fails with ERROR_MORE_DATA
// (telling the length needed) when the value does not fit the caller's
// buffer. Deleting a key deletes everything below it, as on the platform;
// handles still open on a deleted key answer ERROR_KEY_DELETED.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/constants.h"
#include "platform/host/backend.h"
#include "platform/platform.h"

namespace plat {
namespace {

constexpr long kErrorKeyDeleted = 1018;  // ERROR_KEY_DELETED

struct Value {
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
};

struct Key {
    // Guarded by Registry::lock. Keyed by the folded name.
    std::map<std::u16string, std::shared_ptr<Key>> subkeys;
    std::map<std::u16string, Value> values;
    bool deleted = false;
};

struct Registry {
    std::mutex lock;  // a leaf lock: guards the whole tree and the open keys
    std::shared_ptr<Key> root = std::make_shared<Key>();
    std::unordered_map<uintptr_t, std::shared_ptr<Key>> open;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // outlives detached threads
    return *registry;
}

// Case folding for names: ASCII and Latin-1 letters, which is what the
// driver's and the device manager's names use.
char16_t Fold(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 0x20);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
    return c;
}

std::u16string FoldName(const WChar* name) {
    std::u16string folded;
    if (name == nullptr) return folded;
    for (const WChar* p = name; *p != 0; ++p) folded.push_back(Fold(*p));
    return folded;
}

// The components of a key path; empty components (a doubled, leading or
// trailing backslash) are skipped.
std::vector<std::u16string> SplitPath(const WChar* path) {
    std::vector<std::u16string> parts;
    std::u16string current;
    for (const char16_t c : FoldName(path)) {
        if (c == u'\\') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

// Under Registry::lock. Null when the handle is not an open key.
std::shared_ptr<Key> KeyOf(Registry& registry, HKey key) {
    if (key == HKEY_LOCAL_MACHINE) return registry.root;
    auto it = registry.open.find(reinterpret_cast<uintptr_t>(key));
    return it != registry.open.end() ? it->second : nullptr;
}

HKey OpenHandle(Registry& registry, std::shared_ptr<Key> key) {
    const uintptr_t value = hostbackend::NewHandleValue();
    registry.open.emplace(value, std::move(key));
    return reinterpret_cast<HKey>(value);
}

void MarkDeleted(Key& key) {
    key.deleted = true;
    for (auto& sub : key.subkeys) MarkDeleted(*sub.second);
    key.subkeys.clear();
    key.values.clear();
}

// Resolves the base key of a call; ERROR_SUCCESS or the refusal.
long BaseKey(Registry& registry, HKey key, std::shared_ptr<Key>* base) {
    *base = KeyOf(registry, key);
    if (!*base) return ERROR_INVALID_HANDLE;
    if ((*base)->deleted) return kErrorKeyDeleted;
    return ERROR_SUCCESS;
}

}  // namespace

long RegOpenKeyEx(HKey key, const WChar* subKey, uint32_t options, uint32_t, HKey* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (options != 0) return ERROR_INVALID_PARAMETER;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::shared_ptr<Key> node;
    if (long refused = BaseKey(registry, key, &node); refused != ERROR_SUCCESS) return refused;
    for (const std::u16string& part : SplitPath(subKey)) {
        auto it = node->subkeys.find(part);
        if (it == node->subkeys.end()) return ERROR_FILE_NOT_FOUND;
        node = it->second;
    }
    *result = OpenHandle(registry, std::move(node));
    return ERROR_SUCCESS;
}

long RegCreateKeyEx(HKey key, const WChar* subKey, HKey* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::shared_ptr<Key> node;
    if (long refused = BaseKey(registry, key, &node); refused != ERROR_SUCCESS) return refused;
    for (const std::u16string& part : SplitPath(subKey)) {
        std::shared_ptr<Key>& child = node->subkeys[part];
        if (!child) child = std::make_shared<Key>();
        node = child;
    }
    *result = OpenHandle(registry, std::move(node));
    return ERROR_SUCCESS;
}

long RegQueryValueEx(HKey key, const WChar* valueName, uint32_t* reserved, uint32_t* type, uint8_t* data,
                     uint32_t* dataLength) {
    if (reserved != nullptr || (data != nullptr && dataLength == nullptr)) return ERROR_INVALID_PARAMETER;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::shared_ptr<Key> node;
    if (long refused = BaseKey(registry, key, &node); refused != ERROR_SUCCESS) return refused;
    auto it = node->values.find(FoldName(valueName));
    if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
    const Value& value = it->second;
    const auto length = static_cast<uint32_t>(value.data.size());
    if (type != nullptr) *type = value.type;
    if (data == nullptr) {
        if (dataLength != nullptr) *dataLength = length;
        return ERROR_SUCCESS;
    }
    if (*dataLength < length) {
        *dataLength = length;
        return ERROR_MORE_DATA;
    }
    if (length != 0) std::copy(value.data.begin(), value.data.end(), data);
    *dataLength = length;
    return ERROR_SUCCESS;
}

long RegSetValueEx(HKey key, const WChar* valueName, uint32_t type, const uint8_t* data, uint32_t dataLength) {
    if (data == nullptr && dataLength != 0) return ERROR_INVALID_PARAMETER;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::shared_ptr<Key> node;
    if (long refused = BaseKey(registry, key, &node); refused != ERROR_SUCCESS) return refused;
    Value& value = node->values[FoldName(valueName)];
    value.type = type;
    value.data.assign(data, data + dataLength);
    return ERROR_SUCCESS;
}

long RegDeleteKey(HKey key, const WChar* subKey) {
    std::vector<std::u16string> parts = SplitPath(subKey);
    if (parts.empty()) return ERROR_INVALID_PARAMETER;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::shared_ptr<Key> node;
    if (long refused = BaseKey(registry, key, &node); refused != ERROR_SUCCESS) return refused;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = node->subkeys.find(parts[i]);
        if (it == node->subkeys.end()) return ERROR_FILE_NOT_FOUND;
        node = it->second;
    }
    auto it = node->subkeys.find(parts.back());
    if (it == node->subkeys.end()) return ERROR_FILE_NOT_FOUND;
    MarkDeleted(*it->second);
    node->subkeys.erase(it);
    return ERROR_SUCCESS;
}

long RegCloseKey(HKey key) {
    if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    return registry.open.erase(reinterpret_cast<uintptr_t>(key)) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace plat
