#include "tools/btcard/port_requests.h"

#include <cstring>

#include "platform/constants.h"
#include "tools/btcard/stack_priority.h"

namespace btcard {

namespace {

void PutWord(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetWord(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

bool Request(SerialPort& port, uint32_t code, const void* in, uint32_t inLength) {
    uint32_t returned = 0;
    return port.IoControl(code, in, inLength, nullptr, 0, &returned);
}

bool Query(SerialPort& port, uint32_t code, void* out, uint32_t outLength) {
    uint32_t returned = 0;
    return port.IoControl(code, nullptr, 0, out, outLength, &returned) && returned >= outLength;
}

}  // namespace

bool SetTimeouts(SerialPort& port, const plat::COMMTIMEOUTS& timeouts) {
    return Request(port, plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts);
}

bool GetDcb(SerialPort& port, plat::DCB* dcb) { return Query(port, plat::IOCTL_SERIAL_GET_DCB, dcb, sizeof *dcb); }

bool SetDcb(SerialPort& port, const plat::DCB& dcb) {
    // A new rate is switched at the stack's priority, whatever thread asks.
    AsStackThread asStack;
    return Request(port, plat::IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb);
}

bool SetLineRateByDcb(SerialPort& port, uint32_t rate) {
    plat::DCB dcb{};
    if (!GetDcb(port, &dcb)) return false;
    dcb.BaudRate = rate;
    // The port has no software flow control; a DCB asking for it is refused.
    dcb.flags &= ~(plat::DCB_fOutX | plat::DCB_fInX);
    return SetDcb(port, dcb);
}

bool SetWaitMask(SerialPort& port, uint32_t mask) {
    uint8_t word[4];
    PutWord(word, mask);
    return Request(port, plat::IOCTL_SERIAL_SET_WAIT_MASK, word, sizeof word);
}

bool WaitOnMask(SerialPort& port, uint32_t* events) {
    uint8_t word[4] = {};
    bool ok = Query(port, plat::IOCTL_SERIAL_WAIT_ON_MASK, word, sizeof word);
    *events = ok ? GetWord(word) : 0;
    return ok;
}

bool GetCommStatus(SerialPort& port, CommStatus* status) {
    plat::SERIAL_DEV_STATUS record{};
    if (!Query(port, plat::IOCTL_SERIAL_GET_COMMSTATUS, &record, sizeof record)) return false;
    status->errors = record.Errors;
    status->inQueue = record.ComStat.cbInQue;
    status->outQueue = record.ComStat.cbOutQue;
    return true;
}

bool Purge(SerialPort& port, uint32_t flags) {
    uint8_t word[4];
    PutWord(word, flags);
    return Request(port, plat::IOCTL_SERIAL_PURGE, word, sizeof word);
}

bool GetVersion(SerialPort& port, DriverVersion* version) {
    uint8_t record[32] = {};
    if (!Query(port, IOCTL_OSKRA_GET_VERSION, record, sizeof record)) return false;
    version->version = GetWord(record);
    version->hwIdentifier = GetWord(record + 4);
    return true;
}

bool GetStatistics(SerialPort& port, DriverStatistics* statistics) {
    uint8_t record[20] = {};
    if (!Query(port, IOCTL_OSKRA_GET_STATISTICS, record, sizeof record)) return false;
    statistics->hwOverruns = GetWord(record);
    statistics->bytesDropped = GetWord(record + 4);
    statistics->reserved = GetWord(record + 8);
    statistics->flowStops = GetWord(record + 12);
    statistics->cardAbsent = GetWord(record + 16);
    return true;
}

bool SetRts(SerialPort& port, bool farSideMaySend) {
    uint8_t value[2] = {static_cast<uint8_t>(farSideMaySend ? 1 : 0), 0};
    return Request(port, IOCTL_OSKRA_SET_RTS, value, sizeof value);
}

bool ResetCard(SerialPort& port) { return Request(port, IOCTL_OSKRA_RESET, nullptr, 0); }

bool LedControl(SerialPort& port, uint32_t led, bool on, uint8_t ledThreeValue) {
    uint8_t record[12] = {};
    PutWord(record, led);
    PutWord(record + 4, on ? 1 : 0);
    PutWord(record + 8, ledThreeValue);
    return Request(port, IOCTL_OSKRA_LED_CONTROL, record, sizeof record);
}

bool ReadRegisters(SerialPort& port, std::array<uint8_t, 64>* registers) {
    uint8_t request[8] = {};
    PutWord(request, 0);
    PutWord(request + 4, 64);
    uint32_t returned = 0;
    return port.IoControl(IOCTL_OSKRA_READ_REGISTERS, request, sizeof request, registers->data(), 64, &returned);
}

}  // namespace btcard
