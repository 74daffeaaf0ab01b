// The library's attach entry and its table of exported entry points.
#include "btcard/stream_interface.h"
#include "driver/card_services_client.h"
#include "platform/constants.h"

namespace {

template <typename Function>
void* ExportAddress(Function* function) {
    return reinterpret_cast<void*>(function);
}

const plat::ExportEntry kExports[] = {
    {"KVZ_Init", ExportAddress(&KVZ_Init)},       {"KVZ_Deinit", ExportAddress(&KVZ_Deinit)},
    {"KVZ_Open", ExportAddress(&KVZ_Open)},       {"KVZ_Close", ExportAddress(&KVZ_Close)},
    {"KVZ_Read", ExportAddress(&KVZ_Read)},       {"KVZ_Write", ExportAddress(&KVZ_Write)},
    {"KVZ_Seek", ExportAddress(&KVZ_Seek)},       {"KVZ_IOControl", ExportAddress(&KVZ_IOControl)},
    {"KVZ_PowerUp", ExportAddress(&KVZ_PowerUp)}, {"KVZ_PowerDown", ExportAddress(&KVZ_PowerDown)},
    {"COM_Init", ExportAddress(&COM_Init)},       {"COM_Deinit", ExportAddress(&COM_Deinit)},
    {"COM_Open", ExportAddress(&COM_Open)},       {"COM_Close", ExportAddress(&COM_Close)},
    {"COM_Read", ExportAddress(&COM_Read)},       {"COM_Write", ExportAddress(&COM_Write)},
    {"COM_Seek", ExportAddress(&COM_Seek)},       {"COM_IOControl", ExportAddress(&COM_IOControl)},
    {"COM_PowerUp", ExportAddress(&COM_PowerUp)}, {"COM_PowerDown", ExportAddress(&COM_PowerDown)},
};

}  // namespace

plat::BOOL DriverDllMain(plat::Handle /*module*/, uint32_t reason, void* /*reserved*/) {
    // The Card Services libraries stay loaded for the life of the process.
    if (reason == plat::DLL_PROCESS_ATTACH) return BindCardServices();
    return plat::kTrue;
}

const plat::ExportEntry* DriverExports(size_t* count) {
    if (count != nullptr) *count = sizeof kExports / sizeof kExports[0];
    return kExports;
}
