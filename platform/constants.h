// Constants the driver exchanges with the platform, with the platform's values.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace plat {

constexpr BOOL kTrue = 1;
constexpr BOOL kFalse = 0;

// Waits.
constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0x00000000u;
constexpr uint32_t WAIT_TIMEOUT = 0x00000102u;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
constexpr uint32_t MAXDWORD = 0xFFFFFFFFu;

// GetExitCodeThread of a thread that still runs.
constexpr uint32_t STILL_ACTIVE = 0x00000103u;

// The exception code of a C++ throw, as a structured-exception guard sees
// it (the code Microsoft's compilers give it): GuardedCall's answer for an
// exception that RaiseException did not raise.
constexpr uint32_t CPP_EXCEPTION_CODE = 0xE06D7363u;

// Wake masks of MsgWaitForMultipleObjectsEx.
constexpr uint32_t QS_KEY = 0x0001;
constexpr uint32_t QS_MOUSEMOVE = 0x0002;
constexpr uint32_t QS_MOUSEBUTTON = 0x0004;
constexpr uint32_t QS_POSTMESSAGE = 0x0008;
constexpr uint32_t QS_TIMER = 0x0010;
constexpr uint32_t QS_PAINT = 0x0020;
constexpr uint32_t QS_SENDMESSAGE = 0x0040;
constexpr uint32_t QS_ALLINPUT_CE = 0x007F;  // the mask the timer thread uses

// Messages.
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_USER = 0x0400;
constexpr uint32_t PM_NOREMOVE = 0x0000;
constexpr uint32_t PM_REMOVE = 0x0001;

// Thread priorities, as the platform numbers them: 0 is the most urgent.
// (The Win32 backend maps them onto the desktop scale.)
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 0;
constexpr int THREAD_PRIORITY_HIGHEST = 1;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 2;
constexpr int THREAD_PRIORITY_NORMAL = 3;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = 4;
constexpr int THREAD_PRIORITY_LOWEST = 5;
constexpr int THREAD_PRIORITY_ABOVE_IDLE = 6;
constexpr int THREAD_PRIORITY_IDLE = 7;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Library attach reasons.
constexpr uint32_t DLL_PROCESS_DETACH = 0;
constexpr uint32_t DLL_PROCESS_ATTACH = 1;
constexpr uint32_t DLL_THREAD_ATTACH = 2;
constexpr uint32_t DLL_THREAD_DETACH = 3;

// Local allocation.
constexpr uint32_t LMEM_FIXED = 0x0000;
constexpr uint32_t LMEM_ZEROINIT = 0x0040;
constexpr uint32_t LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Error codes.
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
constexpr uint32_t ERROR_INVALID_THREAD_ID = 1444;
constexpr uint32_t ERROR_NOACCESS = 998;

// Registry.
inline const HKey HKEY_LOCAL_MACHINE = reinterpret_cast<HKey>(static_cast<uintptr_t>(0x80000002u));
constexpr uint32_t KEY_READ = 0x00020019;
constexpr uint32_t KEY_ALL_ACCESS = 0x000F003F;
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;

// Comm events (EV_).
constexpr uint32_t EV_RXCHAR = 0x0001;
constexpr uint32_t EV_RXFLAG = 0x0002;
constexpr uint32_t EV_TXEMPTY = 0x0004;
constexpr uint32_t EV_CTS = 0x0008;
constexpr uint32_t EV_DSR = 0x0010;
constexpr uint32_t EV_RLSD = 0x0020;
constexpr uint32_t EV_BREAK = 0x0040;
constexpr uint32_t EV_ERR = 0x0080;
constexpr uint32_t EV_RING = 0x0100;

// Modem status (MS_).
constexpr uint32_t MS_CTS_ON = 0x0010;
constexpr uint32_t MS_DSR_ON = 0x0020;
constexpr uint32_t MS_RING_ON = 0x0040;
constexpr uint32_t MS_RLSD_ON = 0x0080;

// Comm errors (CE_) of the status record.
constexpr uint32_t CE_RXOVER = 0x0001;
constexpr uint32_t CE_OVERRUN = 0x0002;
constexpr uint32_t CE_RXPARITY = 0x0004;
constexpr uint32_t CE_FRAME = 0x0008;
constexpr uint32_t CE_BREAK = 0x0010;
constexpr uint32_t CE_TXFULL = 0x0100;
constexpr uint32_t CE_IOE = 0x0400;

// Purge flags.
constexpr uint32_t PURGE_TXABORT = 0x0001;
constexpr uint32_t PURGE_RXABORT = 0x0002;
constexpr uint32_t PURGE_TXCLEAR = 0x0004;
constexpr uint32_t PURGE_RXCLEAR = 0x0008;

// DCB flag word fields.
constexpr uint32_t DCB_fBinary = 0x00000001;
constexpr uint32_t DCB_fParity = 0x00000002;
constexpr uint32_t DCB_fOutxCtsFlow = 0x00000004;
constexpr uint32_t DCB_fOutxDsrFlow = 0x00000008;
constexpr uint32_t DCB_fDtrControlMask = 0x00000030;
constexpr uint32_t DCB_fDtrControlShift = 4;
constexpr uint32_t DCB_fDsrSensitivity = 0x00000040;
constexpr uint32_t DCB_fTXContinueOnXoff = 0x00000080;
constexpr uint32_t DCB_fOutX = 0x00000100;
constexpr uint32_t DCB_fInX = 0x00000200;
constexpr uint32_t DCB_fErrorChar = 0x00000400;
constexpr uint32_t DCB_fNull = 0x00000800;
constexpr uint32_t DCB_fRtsControlMask = 0x00003000;
constexpr uint32_t DCB_fRtsControlShift = 12;
constexpr uint32_t DCB_fAbortOnError = 0x00004000;
constexpr uint32_t DTR_CONTROL_DISABLE = 0;
constexpr uint32_t DTR_CONTROL_ENABLE = 1;
constexpr uint32_t DTR_CONTROL_HANDSHAKE = 2;
constexpr uint32_t RTS_CONTROL_DISABLE = 0;
constexpr uint32_t RTS_CONTROL_ENABLE = 1;
constexpr uint32_t RTS_CONTROL_HANDSHAKE = 2;
constexpr uint32_t RTS_CONTROL_TOGGLE = 3;

// COMMPROP values.
constexpr uint32_t SP_SERIALCOMM = 0x00000001;
constexpr uint32_t BAUD_USER = 0x10000000;
constexpr uint32_t PST_UNSPECIFIED = 0;

}  // namespace plat
