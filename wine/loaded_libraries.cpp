#include "wine/loaded_libraries.h"

#include <windows.h>

namespace wine_test {

bool LibraryLoaded(const std::u16string& name) {
    return GetModuleHandleW(reinterpret_cast<const wchar_t*>(name.c_str())) != nullptr;
}

}  // namespace wine_test
