// The PC Card Services boundary ("PCMCIA.DLL" and "CEDDK.DLL"): the records
// the driver passes, the events it receives and the signatures of the
// functions it binds by name.
//
// The records carry the platform's offsets on the 32-bit device. Values that
// hold a pointer (client data, interrupt context) are pointer-sized, so that a
// 64-bit build carries the device context whole; on a 32-bit build they are
// the platform's 32-bit fields at the platform's offsets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

using STATUS = uint32_t;
using CARD_EVENT = uint32_t;
using CARD_CLIENT_HANDLE = void*;
using CARD_WINDOW_HANDLE = void*;

// Socket number, then function number; passed by value.
struct CARD_SOCKET_HANDLE {
    uint8_t uSocket;
    uint8_t uFunction;
};
static_assert(sizeof(CARD_SOCKET_HANDLE) == 2, "socket handle is 2 bytes");

// Status codes.
constexpr STATUS CERR_SUCCESS = 0;
constexpr STATUS CERR_BAD_SOCKET = 0x0B;
constexpr STATUS CERR_BAD_HANDLE = 0x21;
constexpr STATUS CERR_BAD_ARGS = 0x1C;
constexpr STATUS CERR_OUT_OF_RESOURCE = 0x20;
constexpr STATUS CERR_IN_USE = 30;
constexpr STATUS CERR_BAD_WINDOW = 0x19;
constexpr STATUS CERR_NO_CARD = 0x14;
constexpr STATUS CERR_CONFIGURATION_LOCKED = 0x1D;
constexpr STATUS CERR_BAD_VCC = 0x0E;

// Card events of the PC Card Standard that the driver looks at.
constexpr CARD_EVENT CE_CARD_REMOVAL = 5;
constexpr CARD_EVENT CE_PM_RESUME = 11;
constexpr CARD_EVENT CE_EXCLUSIVE_REQUEST = 14;
constexpr CARD_EVENT CE_CARD_INSERTION = 64;

constexpr uint16_t EVENT_MASK_CARD_DETECT = 0x0080;

// Registration attributes: an I/O client that wants insertion events for
// cards in shared and in exclusive use.
constexpr uint16_t CLIENT_ATTR_IO_DRIVER = 0x0004;
constexpr uint16_t CLIENT_ATTR_NOTIFY_SHARED = 0x0008;
constexpr uint16_t CLIENT_ATTR_NOTIFY_EXCLUSIVE = 0x0010;

// CLIENT_REGISTER_PARMS, given to CardRegisterClient.
struct CLIENT_REGISTER_PARMS {
    uint16_t fAttributes;
    uint16_t fEventMask;
    uintptr_t uClientData;
};

// CARD_WINDOW_PARMS, given to CardRequestWindow.
struct CARD_WINDOW_PARMS {
    CARD_SOCKET_HANDLE hSocket;
    uint16_t fAttributes;
    uint32_t uWindowSize;
    uint8_t fAccessSpeed;
};
static_assert(offsetof(CARD_WINDOW_PARMS, fAttributes) == 2, "window record");
static_assert(offsetof(CARD_WINDOW_PARMS, uWindowSize) == 4, "window record");
static_assert(offsetof(CARD_WINDOW_PARMS, fAccessSpeed) == 8, "window record");

// CARD_CONFIG_INFO, given to CardRequestConfiguration.
struct CARD_CONFIG_INFO {
    CARD_SOCKET_HANDLE hSocket;
    uint16_t fAttributes;
    uint8_t fInterfaceType;
    uint8_t uVcc;
    uint8_t uVpp1;
    uint8_t uVpp2;
    uint8_t fRegisters;
    uint8_t uConfigReg;
    uint8_t uStatusReg;
    uint8_t uPinReg;
    uint8_t uCopyReg;
    uint8_t uExtStatusReg;
};
static_assert(sizeof(CARD_CONFIG_INFO) == 14, "configuration record");
static_assert(offsetof(CARD_CONFIG_INFO, fInterfaceType) == 4 && offsetof(CARD_CONFIG_INFO, uVcc) == 5,
              "configuration record");
static_assert(offsetof(CARD_CONFIG_INFO, fRegisters) == 8 && offsetof(CARD_CONFIG_INFO, uConfigReg) == 9,
              "configuration record");
static_assert(offsetof(CARD_CONFIG_INFO, uStatusReg) == 10 && offsetof(CARD_CONFIG_INFO, uExtStatusReg) == 13,
              "configuration record");

// CARD_STATUS, given to CardGetStatus.
struct CARD_STATUS {
    CARD_SOCKET_HANDLE hSocket;
    uint16_t fCardState;
    uint16_t fSocketState;
};
static_assert(sizeof(CARD_STATUS) == 6, "status record");
static_assert(offsetof(CARD_STATUS, fCardState) == 2 && offsetof(CARD_STATUS, fSocketState) == 4, "status record");

// CARD_EVENT_PARMS, given by Card Services to the client callback: the client
// data first, then two event parameters the driver ignores. The driver reads
// the client data bytewise, without assuming alignment.
struct CARD_EVENT_PARMS {
    uintptr_t uClientData;
    uint32_t Parm1;
    uint32_t Parm2;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(CLIENT_REGISTER_PARMS) == 8, "registration record");
static_assert(offsetof(CLIENT_REGISTER_PARMS, fEventMask) == 2, "registration record");
static_assert(offsetof(CLIENT_REGISTER_PARMS, uClientData) == 4, "registration record");
static_assert(sizeof(CARD_WINDOW_PARMS) == 12, "window record");
static_assert(sizeof(CARD_EVENT_PARMS) == 12, "event record");
#endif

// Bound, never called: the tuple record is opaque to the driver.
struct CARD_TUPLE_PARMS;

using CLIENT_CALLBACK = STATUS (*)(CARD_EVENT eventCode, CARD_SOCKET_HANDLE socket, CARD_EVENT_PARMS* parms);
using CARD_ISR = void (*)(uintptr_t context);

using PFN_CardRegisterClient = CARD_CLIENT_HANDLE (*)(CLIENT_CALLBACK callback, CLIENT_REGISTER_PARMS* parms);
using PFN_CardDeregisterClient = STATUS (*)(CARD_CLIENT_HANDLE client);
using PFN_CardGetFirstTuple = STATUS (*)(CARD_TUPLE_PARMS* parms);
using PFN_CardGetNextTuple = STATUS (*)(CARD_TUPLE_PARMS* parms);
using PFN_CardGetTupleData = STATUS (*)(CARD_TUPLE_PARMS* parms);
using PFN_CardGetParsedTuple = STATUS (*)(CARD_SOCKET_HANDLE socket, uint8_t code, void* buffer, uint32_t* count);
using PFN_CardRequestWindow = CARD_WINDOW_HANDLE (*)(CARD_CLIENT_HANDLE client, CARD_WINDOW_PARMS* parms);
using PFN_CardReleaseWindow = STATUS (*)(CARD_WINDOW_HANDLE window);
using PFN_CardMapWindow = void* (*)(CARD_WINDOW_HANDLE window, uint32_t cardAddress, uint32_t size,
                                    uint32_t* granularity);
using PFN_CardRequestConfiguration = STATUS (*)(CARD_CLIENT_HANDLE client, CARD_CONFIG_INFO* config);
using PFN_CardReleaseConfiguration = STATUS (*)(CARD_CLIENT_HANDLE client, CARD_SOCKET_HANDLE socket);
using PFN_CardRequestIRQ = STATUS (*)(CARD_CLIENT_HANDLE client, CARD_SOCKET_HANDLE socket, CARD_ISR isr,
                                      uintptr_t context);
using PFN_CardReleaseIRQ = STATUS (*)(CARD_CLIENT_HANDLE client, CARD_SOCKET_HANDLE socket);
using PFN_CardGetStatus = STATUS (*)(CARD_STATUS* status);
using PFN_WRITE_PORT_UCHAR = void (*)(uint8_t* port, uint8_t value);
using PFN_READ_PORT_UCHAR = uint8_t (*)(uint8_t* port);

}  // namespace plat
