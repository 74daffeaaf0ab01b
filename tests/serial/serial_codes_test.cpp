// The standard serial control codes: one row per code and buffer shape, with
// the result, the bytes-returned count and the last-error code each gives.
#include <ostream>
#include <string>

#include "platform/constants.h"
#include "platform/platform.h"
#include "tests/serial/control_buffers.h"

namespace serial_test {
namespace {

using plat::BOOL;
constexpr BufferKind G = BufferKind::Given;
constexpr BufferKind N = BufferKind::Null;
constexpr BufferKind U = BufferKind::Unmapped;
constexpr uint32_t k87 = plat::ERROR_INVALID_PARAMETER;
constexpr uint32_t kKept = kLastErrorSentinel;

struct CodeCase {
    const char* name;
    uint32_t code;
    Bytes input;  // padded with zeros to inLength
    uint32_t inLength;
    BufferKind in;
    uint32_t outLength;
    BufferKind out;
    bool bytesReturnedGiven;
    BOOL expected;
    uint32_t bytesReturned;
    uint32_t lastError;  // kKept: untouched
    Bytes expectedOut;   // the first bytes of the output, when they matter
};

// Names the row in test output.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

const plat::COMMTIMEOUTS kDefaultTimeouts{5, 0, 100, 0, 5000000};

// One case a line, as a table reads.
// clang-format off
const CodeCase kCodeCases[] = {
    {"BreakOnIsRefusedWithoutError", plat::IOCTL_SERIAL_SET_BREAK_ON, {}, 0, G, 0, G, true, 0, 0, kKept, {}},
    {"BreakOffIsRefusedWithoutError", plat::IOCTL_SERIAL_SET_BREAK_OFF, {}, 0, G, 0, G, true, 0, 0, kKept, {}},
    {"SetDtrIsAccepted", plat::IOCTL_SERIAL_SET_DTR, {}, 0, G, 0, G, true, 1, 0, kKept, {}},
    {"ClearDtrIsAccepted", plat::IOCTL_SERIAL_CLR_DTR, {}, 0, G, 0, G, true, 1, 0, kKept, {}},
    {"SetRtsIsAccepted", plat::IOCTL_SERIAL_SET_RTS, {}, 0, G, 0, G, true, 1, 0, kKept, {}},
    {"ClearRtsIsAccepted", plat::IOCTL_SERIAL_CLR_RTS, {}, 0, G, 0, G, true, 1, 0, kKept, {}},
    {"SetXoffIsRefused", plat::IOCTL_SERIAL_SET_XOFF, {}, 0, G, 0, G, true, 0, 0, k87, {}},
    {"SetXonIsRefused", plat::IOCTL_SERIAL_SET_XON, {}, 0, G, 0, G, true, 0, 0, k87, {}},
    {"GetWaitMask", plat::IOCTL_SERIAL_GET_WAIT_MASK, {}, 0, G, 4, G, true, 1, 4, kKept, Word(0)},
    {"GetWaitMaskIntoALargerBuffer", plat::IOCTL_SERIAL_GET_WAIT_MASK, {}, 0, G, 8, G, true, 1, 4, kKept,
     {0, 0, 0, 0, kUntouched}},
    {"GetWaitMaskOneByteShort", plat::IOCTL_SERIAL_GET_WAIT_MASK, {}, 0, G, 3, G, true, 0, 0, k87, {kUntouched}},
    {"GetWaitMaskWithoutBuffer", plat::IOCTL_SERIAL_GET_WAIT_MASK, {}, 0, G, 4, N, true, 0, 0, k87, {}},
    {"GetWaitMaskWithoutBytesReturned", plat::IOCTL_SERIAL_GET_WAIT_MASK, {}, 0, G, 4, G, false, 0, 0, k87,
     {kUntouched}},
    {"GetWaitMaskIntoUnmappedBuffer", plat::IOCTL_SERIAL_GET_WAIT_MASK, {}, 0, G, 4, U, true, 0, 0, kKept, {}},
    {"SetWaitMask", plat::IOCTL_SERIAL_SET_WAIT_MASK, Word(plat::EV_RXCHAR), 4, G, 0, G, true, 1, 0, kKept, {}},
    {"SetWaitMaskOneByteShort", plat::IOCTL_SERIAL_SET_WAIT_MASK, Word(1), 3, G, 0, G, true, 0, 0, k87, {}},
    {"SetWaitMaskWithoutBuffer", plat::IOCTL_SERIAL_SET_WAIT_MASK, {}, 4, N, 0, G, true, 0, 0, k87, {}},
    {"SetWaitMaskFromUnmappedBuffer", plat::IOCTL_SERIAL_SET_WAIT_MASK, {}, 4, U, 0, G, true, 0, 0, kKept, {}},
    {"WaitOnMaskWithEmptyMask", plat::IOCTL_SERIAL_WAIT_ON_MASK, {}, 0, G, 4, G, true, 0, 0, k87, Word(0)},
    {"WaitOnMaskOneByteShort", plat::IOCTL_SERIAL_WAIT_ON_MASK, {}, 0, G, 3, G, true, 0, 0, k87, {kUntouched}},
    {"WaitOnMaskIntoUnmappedBuffer", plat::IOCTL_SERIAL_WAIT_ON_MASK, {}, 0, G, 4, U, true, 0, 0, kKept, {}},
    {"GetCommStatus", plat::IOCTL_SERIAL_GET_COMMSTATUS, {}, 0, G, 16, G, true, 1, 16, kKept,
     {0, 0, 0, 0, kUntouched, kUntouched, kUntouched, kUntouched, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"GetCommStatusOneByteShort", plat::IOCTL_SERIAL_GET_COMMSTATUS, {}, 0, G, 15, G, true, 0, 0, k87, {}},
    {"GetCommStatusIntoUnmappedBuffer", plat::IOCTL_SERIAL_GET_COMMSTATUS, {}, 0, G, 16, U, true, 0, 0, kKept, {}},
    {"GetModemStatus", plat::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 0, G, 4, G, true, 1, 4, kKept, Word(0x30)},
    {"GetModemStatusOneByteShort", plat::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 0, G, 3, G, true, 0, 0, k87, {}},
    {"GetProperties", plat::IOCTL_SERIAL_GET_PROPERTIES, {}, 0, G, 64, G, true, 1, 64, kKept, {64, 0, 1, 0}},
    {"GetPropertiesOneByteShort", plat::IOCTL_SERIAL_GET_PROPERTIES, {}, 0, G, 63, G, true, 0, 0, k87, {}},
    {"GetPropertiesIntoUnmappedBuffer", plat::IOCTL_SERIAL_GET_PROPERTIES, {}, 0, G, 64, U, true, 0, 0, kKept, {}},
    {"SetTimeouts", plat::IOCTL_SERIAL_SET_TIMEOUTS, RecordBytes(kDefaultTimeouts), 20, G, 0, G, true, 1, 0, kKept,
     {}},
    {"SetTimeoutsOneByteShort", plat::IOCTL_SERIAL_SET_TIMEOUTS, RecordBytes(kDefaultTimeouts), 19, G, 0, G, true,
     0, 0, k87, {}},
    {"SetTimeoutsWithoutBuffer", plat::IOCTL_SERIAL_SET_TIMEOUTS, {}, 20, N, 0, G, true, 0, 0, k87, {}},
    {"SetTimeoutsFromUnmappedBuffer", plat::IOCTL_SERIAL_SET_TIMEOUTS, {}, 20, U, 0, G, true, 0, 0, kKept, {}},
    {"GetTimeouts", plat::IOCTL_SERIAL_GET_TIMEOUTS, {}, 0, G, 20, G, true, 1, 20, kKept,
     RecordBytes(kDefaultTimeouts)},
    {"GetTimeoutsOneByteShort", plat::IOCTL_SERIAL_GET_TIMEOUTS, {}, 0, G, 19, G, true, 0, 0, k87, {}},
    {"Purge", plat::IOCTL_SERIAL_PURGE, Word(0), 4, G, 0, G, true, 1, 0, kKept, {}},
    {"PurgeOneByteShort", plat::IOCTL_SERIAL_PURGE, Word(0), 3, G, 0, G, true, 0, 0, k87, {}},
    {"PurgeFromUnmappedBuffer", plat::IOCTL_SERIAL_PURGE, {}, 4, U, 0, G, true, 0, 0, kKept, {}},
    {"SetQueueSizeIsIgnored", plat::IOCTL_SERIAL_SET_QUEUE_SIZE, {}, 8, G, 0, G, true, 1, 0, kKept, {}},
    {"SetQueueSizeOneByteShort", plat::IOCTL_SERIAL_SET_QUEUE_SIZE, {}, 7, G, 0, G, true, 0, 0, k87, {}},
    {"ImmediateCharIsRefused", plat::IOCTL_SERIAL_IMMEDIATE_CHAR, {'x'}, 1, G, 0, G, true, 0, 0, k87, {}},
    {"ImmediateCharWithoutInput", plat::IOCTL_SERIAL_IMMEDIATE_CHAR, {}, 0, G, 0, G, true, 0, 0, k87, {}},
    {"GetDcb", plat::IOCTL_SERIAL_GET_DCB, {}, 0, G, 28, G, true, 1, 28, kKept, {28, 0, 0, 0, 0x00, 0xE1, 0, 0}},
    {"GetDcbOneByteShort", plat::IOCTL_SERIAL_GET_DCB, {}, 0, G, 27, G, true, 0, 0, k87, {}},
    {"GetDcbIntoUnmappedBuffer", plat::IOCTL_SERIAL_GET_DCB, {}, 0, G, 28, U, true, 0, 0, kKept, {}},
    {"SetDcbWithTheStoredRate", plat::IOCTL_SERIAL_SET_DCB, RecordBytes(DcbWith(57600, 0)), 28, G, 0, G, true, 1, 0,
     kKept, {}},
    {"SetDcbOneByteShort", plat::IOCTL_SERIAL_SET_DCB, RecordBytes(DcbWith(57600, 0)), 27, G, 0, G, true, 0, 0, k87,
     {}},
    {"SetDcbWithoutBuffer", plat::IOCTL_SERIAL_SET_DCB, {}, 28, N, 0, G, true, 0, 0, k87, {}},
    {"SetDcbFromUnmappedBuffer", plat::IOCTL_SERIAL_SET_DCB, {}, 28, U, 0, G, true, 0, 0, kKept, {}},
    {"EnableIrIsRefused", plat::IOCTL_SERIAL_ENABLE_IR, {}, 0, G, 0, G, true, 0, 0, k87, {}},
    {"DisableIrIsRefused", plat::IOCTL_SERIAL_DISABLE_IR, {}, 0, G, 0, G, true, 0, 0, k87, {}},
    {"UnknownSerialCodeIsRefused", plat::SerialCode(24), {}, 0, G, 0, G, true, 0, 0, k87, {}},
    {"VendorFunction815GoesToTheSerialCodes", 0x22E054, {}, 0, G, 0, G, true, 0, 0, k87, {}},
    {"VendorFunction816GoesToTheSerialCodes", 0x22E058, {}, 0, G, 0, G, true, 0, 0, k87, {}},
};
// clang-format on

class StandardCodes : public OpenSerialPort, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(StandardCodes, ResultCountAndLastErrorAsTheRowSays) {
    const CodeCase& c = GetParam();
    RequestBuffers buffers(c.in, c.input, c.inLength, c.out, c.outLength);
    uint32_t returned = kBytesReturnedSentinel;
    plat::SetLastError(kLastErrorSentinel);
    const BOOL result = Ioctl(c.code, buffers.In(), c.inLength, buffers.Out(), c.outLength,
                              c.bytesReturnedGiven ? &returned : nullptr);
    const uint32_t lastError = plat::GetLastError();

    EXPECT_EQ(result, c.expected);
    if (c.bytesReturnedGiven) {
        EXPECT_EQ(returned, c.bytesReturned);
    }
    EXPECT_EQ(lastError, c.lastError);
    for (size_t i = 0; i < c.expectedOut.size(); ++i) {
        EXPECT_EQ(buffers.OutBytes()[i], c.expectedOut[i]) << "output byte " << i;
    }
    // Nothing was left locked: another thread gets the next request through.
    EXPECT_TRUE(FinishesWithin(milliseconds(5000), [this] {
        uint32_t mask = 0;
        uint32_t n = 0;
        EXPECT_TRUE(Ioctl(plat::IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, sizeof mask, &n));
    }));
}

INSTANTIATE_TEST_SUITE_P(Table, StandardCodes, ::testing::ValuesIn(kCodeCases),
                         [](const ::testing::TestParamInfo<CodeCase>& row) { return std::string(row.param.name); });

// The bytes-returned count is the caller's memory as well: when it cannot be
// written the request ends before anything else happens.
TEST_F(OpenSerialPort, UnwritableBytesReturnedEndsTheRequestUntouched) {
    UnmappedPage page;
    uint32_t mask = 0xAAAAAAAA;
    plat::SetLastError(kLastErrorSentinel);
    EXPECT_EQ(Ioctl(plat::IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, sizeof mask,
                    reinterpret_cast<uint32_t*>(page.Address())),
              0);
    EXPECT_EQ(plat::GetLastError(), kLastErrorSentinel);
    EXPECT_EQ(mask, 0xAAAAAAAAu);
}

}  // namespace
}  // namespace serial_test
