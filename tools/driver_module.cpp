#include "tools/driver_module.h"

#include <cstddef>

#include "btcard/stream_interface.h"
#include "platform/host.h"

namespace tools {

void RegisterDriverModule() {
    size_t count = 0;
    const plat::ExportEntry* exports = DriverExports(&count);
    plat::host::RegisterModule(BTCARD_DRIVER_MODULE_NAME, exports, count, &DriverDllMain);
}

}  // namespace tools
