// Whether the process has a library loaded now, for the cases that check
// what the device manager and the driver loaded and freed.
#pragma once

#include <string>

namespace wine_test {

bool LibraryLoaded(const std::u16string& name);

}  // namespace wine_test
