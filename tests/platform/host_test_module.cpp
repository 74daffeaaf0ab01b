// The loader cases' library on the host: an in-process module.
#include <atomic>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform_test_module.h"
#include "platform_test_support.h"

namespace platform_test {
namespace {

std::atomic<bool> gRefuse{false};
std::atomic<int> gAttaches{0};

int Answer() { return 42; }
int AttachCount() { return gAttaches.load(); }

plat::BOOL Attach(plat::Handle, uint32_t reason, void*) {
    // A real library's counter starts again when it is unloaded and loaded.
    if (reason == plat::DLL_PROCESS_DETACH) gAttaches.store(0);
    if (reason != plat::DLL_PROCESS_ATTACH) return plat::kTrue;
    if (gRefuse.load()) return plat::kFalse;
    gAttaches.fetch_add(1);
    return plat::kTrue;
}

const std::u16string& Registered() {
    static const std::u16string name = [] {
        const std::u16string moduleName = Wide("PLATTEST_MODULE.DLL");
        const plat::ExportEntry exports[] = {{"Answer", reinterpret_cast<void*>(&Answer)},
                                             {"AttachCount", reinterpret_cast<void*>(&AttachCount)}};
        plat::host::RegisterModule(moduleName, exports, 2, &Attach);
        return moduleName;
    }();
    return name;
}

}  // namespace

std::u16string TestModuleName() { return Registered(); }

void SetTestModuleRefusesAttach(bool refuse) { gRefuse.store(refuse); }

}  // namespace platform_test
