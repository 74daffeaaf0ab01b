// PCMCIA.DLL and CEDDK.DLL (see card_services_library.h): each library is
// this file with its own .def file, which decides the functions it exports.
// A library that must refuse the driver (a platform without a function) is
// the same code with that name left out of its .def file.
#include "wine/card_services_library.h"

#include <atomic>
#include <cstring>

#include "platform/cardservices.h"

namespace {

constexpr size_t kPcmciaCount = sizeof kPcmciaFunctionNames / sizeof kPcmciaFunctionNames[0];
constexpr size_t kCeddkCount = sizeof kCeddkFunctionNames / sizeof kCeddkFunctionNames[0];

// The installed functions, by the index of their name: the PCMCIA.DLL
// names, then the CEDDK.DLL names. Written by the installing thread before
// the driver library is loaded and cleared after it is gone; read by the
// driver's threads.
std::atomic<void*> gInstalled[kPcmciaCount + kCeddkCount];
std::atomic<RegisterAccessProc> gRegisterAccess{nullptr};

enum Function : size_t {
    kRegisterClient,
    kDeregisterClient,
    kGetFirstTuple,
    kGetNextTuple,
    kGetTupleData,
    kGetParsedTuple,
    kRequestWindow,
    kReleaseWindow,
    kMapWindow,
    kRequestConfiguration,
    kReleaseConfiguration,
    kRequestIrq,
    kReleaseIrq,
    kGetStatus,
    kWritePortUchar,
    kReadPortUchar,
};

const char* NameOf(size_t index) {
    return index < kPcmciaCount ? kPcmciaFunctionNames[index] : kCeddkFunctionNames[index - kPcmciaCount];
}

// The installed function of that index as its type, or null.
template <typename Function>
Function Installed(size_t index) {
    void* address = gInstalled[index].load(std::memory_order_acquire);
    Function function = nullptr;
    static_assert(sizeof function == sizeof address, "code and data pointers have one size");
    std::memcpy(&function, &address, sizeof function);
    return function;
}

}  // namespace

extern "C" {

plat::BOOL BtcardInstallCardServices(const plat::ExportEntry* functions, size_t count,
                                     RegisterAccessProc registerAccess) {
    for (std::atomic<void*>& slot : gInstalled) slot.store(nullptr, std::memory_order_release);
    gRegisterAccess.store(functions != nullptr ? registerAccess : nullptr, std::memory_order_release);
    if (functions == nullptr) return 1;
    plat::BOOL allKnown = 1;
    for (size_t i = 0; i < count; ++i) {
        bool known = false;
        for (size_t index = 0; index < kPcmciaCount + kCeddkCount; ++index) {
            if (std::strcmp(functions[i].name, NameOf(index)) != 0) continue;
            gInstalled[index].store(functions[i].function, std::memory_order_release);
            known = true;
        }
        if (!known) allKnown = 0;
    }
    return allKnown;
}

plat::BOOL BtcardRegisterWindowAccess(volatile uint8_t* address, plat::BOOL isWrite, uint8_t* value) {
    const RegisterAccessProc access = gRegisterAccess.load(std::memory_order_acquire);
    return access != nullptr ? access(address, isWrite, value) : 0;
}

// ---- PCMCIA.DLL ----

plat::CARD_CLIENT_HANDLE CardRegisterClient(plat::CLIENT_CALLBACK callback, plat::CLIENT_REGISTER_PARMS* parms) {
    auto f = Installed<plat::PFN_CardRegisterClient>(kRegisterClient);
    return f != nullptr ? f(callback, parms) : nullptr;
}

plat::STATUS CardDeregisterClient(plat::CARD_CLIENT_HANDLE client) {
    auto f = Installed<plat::PFN_CardDeregisterClient>(kDeregisterClient);
    return f != nullptr ? f(client) : plat::CERR_BAD_HANDLE;
}

plat::STATUS CardGetFirstTuple(plat::CARD_TUPLE_PARMS* parms) {
    auto f = Installed<plat::PFN_CardGetFirstTuple>(kGetFirstTuple);
    return f != nullptr ? f(parms) : plat::CERR_BAD_ARGS;
}

plat::STATUS CardGetNextTuple(plat::CARD_TUPLE_PARMS* parms) {
    auto f = Installed<plat::PFN_CardGetNextTuple>(kGetNextTuple);
    return f != nullptr ? f(parms) : plat::CERR_BAD_ARGS;
}

plat::STATUS CardGetTupleData(plat::CARD_TUPLE_PARMS* parms) {
    auto f = Installed<plat::PFN_CardGetTupleData>(kGetTupleData);
    return f != nullptr ? f(parms) : plat::CERR_BAD_ARGS;
}

plat::STATUS CardGetParsedTuple(plat::CARD_SOCKET_HANDLE socket, uint8_t code, void* buffer, uint32_t* count) {
    auto f = Installed<plat::PFN_CardGetParsedTuple>(kGetParsedTuple);
    return f != nullptr ? f(socket, code, buffer, count) : plat::CERR_BAD_ARGS;
}

plat::CARD_WINDOW_HANDLE CardRequestWindow(plat::CARD_CLIENT_HANDLE client, plat::CARD_WINDOW_PARMS* parms) {
    auto f = Installed<plat::PFN_CardRequestWindow>(kRequestWindow);
    return f != nullptr ? f(client, parms) : nullptr;
}

plat::STATUS CardReleaseWindow(plat::CARD_WINDOW_HANDLE window) {
    auto f = Installed<plat::PFN_CardReleaseWindow>(kReleaseWindow);
    return f != nullptr ? f(window) : plat::CERR_BAD_HANDLE;
}

void* CardMapWindow(plat::CARD_WINDOW_HANDLE window, uint32_t cardAddress, uint32_t size, uint32_t* granularity) {
    auto f = Installed<plat::PFN_CardMapWindow>(kMapWindow);
    return f != nullptr ? f(window, cardAddress, size, granularity) : nullptr;
}

plat::STATUS CardRequestConfiguration(plat::CARD_CLIENT_HANDLE client, plat::CARD_CONFIG_INFO* config) {
    auto f = Installed<plat::PFN_CardRequestConfiguration>(kRequestConfiguration);
    return f != nullptr ? f(client, config) : plat::CERR_BAD_HANDLE;
}

plat::STATUS CardReleaseConfiguration(plat::CARD_CLIENT_HANDLE client, plat::CARD_SOCKET_HANDLE socket) {
    auto f = Installed<plat::PFN_CardReleaseConfiguration>(kReleaseConfiguration);
    return f != nullptr ? f(client, socket) : plat::CERR_BAD_HANDLE;
}

plat::STATUS CardRequestIRQ(plat::CARD_CLIENT_HANDLE client, plat::CARD_SOCKET_HANDLE socket, plat::CARD_ISR isr,
                            uintptr_t context) {
    auto f = Installed<plat::PFN_CardRequestIRQ>(kRequestIrq);
    return f != nullptr ? f(client, socket, isr, context) : plat::CERR_BAD_HANDLE;
}

plat::STATUS CardReleaseIRQ(plat::CARD_CLIENT_HANDLE client, plat::CARD_SOCKET_HANDLE socket) {
    auto f = Installed<plat::PFN_CardReleaseIRQ>(kReleaseIrq);
    return f != nullptr ? f(client, socket) : plat::CERR_BAD_HANDLE;
}

plat::STATUS CardGetStatus(plat::CARD_STATUS* status) {
    auto f = Installed<plat::PFN_CardGetStatus>(kGetStatus);
    return f != nullptr ? f(status) : plat::CERR_BAD_SOCKET;
}

// ---- CEDDK.DLL ----

void WRITE_PORT_UCHAR(uint8_t* port, uint8_t value) {
    auto f = Installed<plat::PFN_WRITE_PORT_UCHAR>(kWritePortUchar);
    if (f != nullptr) f(port, value);
}

uint8_t READ_PORT_UCHAR(uint8_t* port) {
    auto f = Installed<plat::PFN_READ_PORT_UCHAR>(kReadPortUchar);
    return f != nullptr ? f(port) : 0xFF;
}

}  // extern "C"
