// SerialIOControl: the standard serial control codes as a table. Each row
// gives the code, the input and output the code needs and its handler; the
// size rule is checked here, the same way for every row, before the handler
// runs, and every request leaves through the one exit at the end.
#include "serial/serial_ioctl.h"

#include <cstddef>

#include "platform/constants.h"
#include "platform/platform.h"
#include "platform/serial_records.h"
#include "serial/serial_handlers.h"

namespace {

// Codes the port takes without doing anything, and codes it never takes.
RequestResult RefuseBreak(const ControlRequest&) {
    return RequestResult::Failed;  // no last-error code for break on and off
}
RequestResult Refuse(const ControlRequest&) { return RequestResult::Refused; }
RequestResult AcceptAndIgnore(const ControlRequest&) {
    return RequestResult::Done;  // the queues keep their sizes
}

struct SerialCodeRow {
    uint32_t code;
    uint32_t minimumInput;   // 0: the code reads no input
    uint32_t minimumOutput;  // 0: the code writes no output
    RequestHandler handler;
};

constexpr SerialCodeRow kSerialCodes[] = {
    {plat::IOCTL_SERIAL_SET_BREAK_ON, 0, 0, RefuseBreak},
    {plat::IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, RefuseBreak},
    {plat::IOCTL_SERIAL_SET_DTR, 0, 0, SetDtr},
    {plat::IOCTL_SERIAL_CLR_DTR, 0, 0, ClearDtr},
    {plat::IOCTL_SERIAL_SET_RTS, 0, 0, SetRts},
    {plat::IOCTL_SERIAL_CLR_RTS, 0, 0, ClearRts},
    {plat::IOCTL_SERIAL_GET_WAIT_MASK, 0, 4, GetWaitMask},
    {plat::IOCTL_SERIAL_SET_WAIT_MASK, 4, 0, SetWaitMask},
    {plat::IOCTL_SERIAL_WAIT_ON_MASK, 0, 4, WaitOnMask},
    {plat::IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(plat::SERIAL_DEV_STATUS), GetCommStatus},
    {plat::IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4, GetModemStatus},
    {plat::IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(plat::COMMPROP), GetProperties},
    {plat::IOCTL_SERIAL_SET_TIMEOUTS, sizeof(plat::COMMTIMEOUTS), 0, SetTimeouts},
    {plat::IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(plat::COMMTIMEOUTS), GetTimeouts},
    {plat::IOCTL_SERIAL_PURGE, 4, 0, Purge},
    {plat::IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0, AcceptAndIgnore},
    {plat::IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, Refuse},
    {plat::IOCTL_SERIAL_GET_DCB, 0, sizeof(plat::DCB), GetDcb},
    {plat::IOCTL_SERIAL_SET_DCB, sizeof(plat::DCB), 0, SetDcb},
    {plat::IOCTL_SERIAL_ENABLE_IR, 0, 0, Refuse},
    {plat::IOCTL_SERIAL_DISABLE_IR, 0, 0, Refuse},
};

const SerialCodeRow* FindSerialCode(uint32_t code) {
    for (const SerialCodeRow& row : kSerialCodes) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

// Input: a buffer of at least the size. Output: a buffer of at least the
// size and somewhere to report how much was written.
bool MeetsSizeRule(const SerialCodeRow& row, const ControlRequest& request) {
    if (row.minimumInput != 0 && (request.inBuffer == nullptr || request.inLength < row.minimumInput)) {
        return false;
    }
    if (row.minimumOutput != 0 &&
        (request.outBuffer == nullptr || request.bytesReturned == nullptr || request.outLength < row.minimumOutput)) {
        return false;
    }
    return true;
}

}  // namespace

plat::BOOL SerialIOControl(DeviceContext* ctx, uint32_t code, uint8_t* inBuffer, uint32_t inLength, uint8_t* outBuffer,
                           uint32_t outLength, uint32_t* bytesReturned) {
    const ControlRequest request{ctx, code, inBuffer, inLength, outBuffer, outLength, bytesReturned};
    const SerialCodeRow* row = FindSerialCode(code);
    RequestResult result = RequestResult::Refused;
    if (row != nullptr && MeetsSizeRule(*row, request)) result = row->handler(request);

    switch (result) {
        case RequestResult::Done:
            return plat::kTrue;
        case RequestResult::Refused:
            plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
            return plat::kFalse;
        case RequestResult::Failed:
            break;
    }
    return plat::kFalse;
}
