// The seam's module registration: in-process modules, which LoadLibrary
// finds before anything else (on the host there is nothing else). A program
// that links the driver in (the unit suites, the btcard program) offers it,
// and the card model's Card Services, to the device manager model this way.
#include "platform/common/backend_common.h"
#include "platform/test_seam.h"

namespace plat {
namespace host {

void RegisterModule(const std::u16string& name, const ExportEntry* exports, size_t exportCount, DllMainProc attach) {
    common::RegisterInProcessModule(name, exports, exportCount, attach);
}

void UnregisterModule(const std::u16string& name) { common::UnregisterInProcessModule(name); }

}  // namespace host
}  // namespace plat
