// The control requests btcard makes, as typed calls on a SerialPort: the
// standard serial codes a host stack uses and the card's vendor codes
// (include/btcard/vendor_codes.h).
// Each returns true when the driver accepted the request.
#pragma once

#include <array>
#include <cstdint>

#include "btcard/vendor_codes.h"
#include "platform/serial_records.h"
#include "tools/btcard/serial_port.h"

namespace btcard {

struct DriverStatistics {
    uint32_t hwOverruns = 0;
    uint32_t bytesDropped = 0;
    uint32_t reserved = 0;
    uint32_t flowStops = 0;
    uint32_t cardAbsent = 0;
};

struct DriverVersion {
    uint32_t version = 0;       // 0x00010200 is 1.2.0
    uint32_t hwIdentifier = 0;  // 2 Ericsson card, 3 Tervalo card
};

struct CommStatus {
    uint32_t errors = 0;  // CE_ bits
    uint32_t inQueue = 0;
    uint32_t outQueue = 0;
};

// Standard serial codes.
bool SetTimeouts(SerialPort& port, const plat::COMMTIMEOUTS& timeouts);
bool GetDcb(SerialPort& port, plat::DCB* dcb);
// Stores the DCB in a thread raised to the stack's priority for the call, as
// the stack's own threads switch the line rate.
bool SetDcb(SerialPort& port, const plat::DCB& dcb);
// Reads the DCB, changes its BaudRate and stores it: the host stack's way of
// changing the line rate.
bool SetLineRateByDcb(SerialPort& port, uint32_t rate);
bool SetWaitMask(SerialPort& port, uint32_t mask);
// Blocks until an event of the mask; *events gets the events reported.
bool WaitOnMask(SerialPort& port, uint32_t* events);
bool GetCommStatus(SerialPort& port, CommStatus* status);
bool Purge(SerialPort& port, uint32_t flags);

// Vendor codes.
bool GetVersion(SerialPort& port, DriverVersion* version);
bool GetStatistics(SerialPort& port, DriverStatistics* statistics);
bool SetRts(SerialPort& port, bool farSideMaySend);
bool ResetCard(SerialPort& port);
bool LedControl(SerialPort& port, uint32_t led, bool on, uint8_t ledThreeValue);
bool ReadRegisters(SerialPort& port, std::array<uint8_t, 64>* registers);

}  // namespace btcard
