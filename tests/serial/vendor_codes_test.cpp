// The vendor control codes: one row per code and buffer shape, with the
// result, the bytes-returned count, the last-error code and the trace
// messages (tracing on); then what the codes do to the card.
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "btcard/vendor_codes.h"
#include "engine/register_map.h"
#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "tests/common/debug_capture.h"
#include "tests/serial/control_buffers.h"

namespace serial_test {
namespace {

using plat::BOOL;
constexpr BufferKind G = BufferKind::Given;
constexpr BufferKind N = BufferKind::Null;
constexpr BufferKind U = BufferKind::Unmapped;
constexpr uint32_t kKept = kLastErrorSentinel;

using test_support::DebugCapture;

// The messages of the vendor codes: their names and the LED refusal.
std::vector<std::string> VendorMessages(const DebugCapture& capture) {
    std::vector<std::string> picked;
    for (const std::string& m : capture.Messages()) {
        if (m.rfind("IOCTL_OSKRA_", 0) == 0 || m.rfind("Bad LED number", 0) == 0) picked.push_back(m);
    }
    return picked;
}

Bytes VersionRecord(uint32_t cardType) {
    Bytes bytes = Words({kOskraDriverVersion, cardType});
    bytes.resize(32, 0);
    return bytes;
}

struct VendorCase {
    const char* name;
    uint32_t code;
    Bytes input;
    uint32_t inLength;
    BufferKind in;
    uint32_t outLength;
    BufferKind out;
    bool bytesReturnedGiven;
    BOOL expected;
    uint32_t bytesReturned;
    uint32_t lastError;
    std::vector<std::string> traces;
    Bytes expectedOut;
};

// Names the row in test output.
void PrintTo(const VendorCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kVersion = {"IOCTL_OSKRA_GET_VERSION"};
const std::vector<std::string> kCts = {"IOCTL_OSKRA_SET_CTS_FLOW_CTRL"};
const std::vector<std::string> kStopLevel = {"IOCTL_OSKRA_SET_RTS_STOP_LEVEL"};
const std::vector<std::string> kLed = {"IOCTL_OSKRA_LED_CONTROL"};
const std::vector<std::string> kReadRegs = {"IOCTL_OSKRA_READ_REGISTERS"};
const std::vector<std::string> kWriteRegs = {"IOCTL_OSKRA_WRITE_REGISTERS"};

const Bytes kFourUnusedRegisters = {0xFF, 0xFF, 0xFF, 0xFF, kUntouched};
const Bytes kBlockUntouched(64, kUntouched);

// One case a line, as a table reads.
// clang-format off
const VendorCase kVendorCases[] = {
    {"SetBaudrateTo19200AnswersTrue", IOCTL_OSKRA_SET_BAUDRATE, Word(19200), 4, G, 0, G, true, 1, 0, kKept, {}, {}},
    {"SetBaudrateOneByteShort", IOCTL_OSKRA_SET_BAUDRATE, Word(57600), 3, G, 0, G, true, 0, 0, kKept, {}, {}},
    {"SetBaudrateWithoutInput", IOCTL_OSKRA_SET_BAUDRATE, {}, 4, N, 0, G, true, 0, 0, kKept, {}, {}},
    {"SetBaudrateFromUnmappedInput", IOCTL_OSKRA_SET_BAUDRATE, {}, 4, U, 0, G, true, 0, 0, kKept, {}, {}},
    {"SetRtsTwo", IOCTL_OSKRA_SET_RTS, {2, 0}, 2, G, 0, G, true, 1, 0, kKept, {}, {}},
    {"SetRtsOneByteShort", IOCTL_OSKRA_SET_RTS, {1, 0}, 1, G, 0, G, true, 0, 0, kKept, {}, {}},
    {"Nop", IOCTL_OSKRA_NOP, {}, 0, G, 0, G, true, 1, 0, kKept, {}, {}},
    {"StatisticsAfterOpen", IOCTL_OSKRA_GET_STATISTICS, {}, 0, G, 20, G, true, 1, 20, kKept, {}, Bytes(20, 0)},
    {"StatisticsOneByteShort", IOCTL_OSKRA_GET_STATISTICS, {}, 0, G, 19, G, true, 0, 0, kKept, {}, {kUntouched}},
    {"StatisticsIntoUnmappedOutput", IOCTL_OSKRA_GET_STATISTICS, {}, 0, G, 20, U, true, 0, 0, kKept, {}, {}},
    {"VersionOneByteShort", IOCTL_OSKRA_GET_VERSION, {}, 0, G, 31, G, true, 0, 0, kKept, kVersion, {kUntouched}},
    {"Version", IOCTL_OSKRA_GET_VERSION, {}, 0, G, 32, G, true, 1, 32, kKept, kVersion, VersionRecord(2)},
    {"VersionWithoutBytesReturned", IOCTL_OSKRA_GET_VERSION, {}, 0, G, 32, G, false, 1, 0, kKept, kVersion,
     VersionRecord(2)},
    {"VersionWithoutOutput", IOCTL_OSKRA_GET_VERSION, {}, 0, G, 32, N, true, 0, 0, kKept, kVersion, {}},
    {"VersionIntoUnmappedOutput", IOCTL_OSKRA_GET_VERSION, {}, 0, G, 32, U, true, 0, 0, kKept, kVersion, {}},
    {"CtsFlowControlFive", IOCTL_OSKRA_SET_CTS_FLOW_CTRL, Word(5), 4, G, 0, G, true, 1, 0, kKept, kCts, {}},
    {"CtsFlowControlOneByteShort", IOCTL_OSKRA_SET_CTS_FLOW_CTRL, Word(1), 3, G, 0, G, true, 0, 0, kKept, kCts, {}},
    {"RtsStopLevelTwo", IOCTL_OSKRA_SET_RTS_STOP_LEVEL, Word(2), 4, G, 0, G, true, 1, 0, kKept, kStopLevel, {}},
    {"RtsStopLevelWithoutInput", IOCTL_OSKRA_SET_RTS_STOP_LEVEL, {}, 4, N, 0, G, true, 0, 0, kKept, kStopLevel, {}},
    {"LedOneOn", IOCTL_OSKRA_LED_CONTROL, Words({1, 1, 0}), 12, G, 0, G, true, 1, 0, kKept, kLed, {}},
    {"LedFourIsRefused", IOCTL_OSKRA_LED_CONTROL, Words({4, 1, 0}), 12, G, 0, G, true, 0, 0, kKept,
     {"IOCTL_OSKRA_LED_CONTROL", "Bad LED number: 4"}, {}},
    {"LedRequestOfEightBytesIsRefusedFirst", IOCTL_OSKRA_LED_CONTROL, Words({4, 1, 0}), 8, G, 0, G, true, 0, 0, kKept,
     kLed, {}},
    {"LedFromUnmappedInput", IOCTL_OSKRA_LED_CONTROL, {}, 12, U, 0, G, true, 0, 0, kKept, kLed, {}},
    {"ReadRegistersSixtyPlusFour", IOCTL_OSKRA_READ_REGISTERS, Words({60, 4}), 8, G, 64, G, true, 1, 64, kKept,
     kReadRegs, kFourUnusedRegisters},
    {"ReadRegistersSixtyPlusFiveIsRefused", IOCTL_OSKRA_READ_REGISTERS, Words({60, 5}), 8, G, 64, G, true, 0, 0, kKept,
     kReadRegs, kBlockUntouched},
    {"ReadRegistersWrappingRangeIsRefused", IOCTL_OSKRA_READ_REGISTERS, Words({0xFFFFFFF0u, 32}), 8, G, 64, G, true, 0,
     0, kKept, kReadRegs, kBlockUntouched},
    {"ReadRegistersOfLengthZeroCopyNothing", IOCTL_OSKRA_READ_REGISTERS, Words({0, 0}), 8, G, 64, G, true, 1, 64,
     kKept, kReadRegs, kBlockUntouched},
    {"ReadRegistersIntoASmallBlock", IOCTL_OSKRA_READ_REGISTERS, Words({60, 4}), 8, G, 63, G, true, 0, 0, kKept,
     kReadRegs, {}},
    {"ReadRegistersIntoUnmappedOutput", IOCTL_OSKRA_READ_REGISTERS, Words({60, 4}), 8, G, 64, U, true, 0, 0, kKept,
     kReadRegs, {}},
    {"WriteRegistersOf71BytesIsRefused", IOCTL_OSKRA_WRITE_REGISTERS, Words({0x3F, 1}), 71, G, 0, G, true, 0, 0, kKept,
     kWriteRegs, {}},
    {"WriteRegistersOneUnusedByte", IOCTL_OSKRA_WRITE_REGISTERS, Words({0x3F, 1}), 72, G, 0, G, true, 1, 0, kKept,
     kWriteRegs, {}},
    {"WriteRegistersPastTheWindowIsRefused", IOCTL_OSKRA_WRITE_REGISTERS, Words({60, 5}), 72, G, 0, G, true, 0, 0,
     kKept, kWriteRegs, {}},
    {"WriteRegistersFromUnmappedInput", IOCTL_OSKRA_WRITE_REGISTERS, {}, 72, U, 0, G, true, 0, 0, kKept, kWriteRegs,
     {}},
    {"Function815GoesToTheSerialCodes", 0x22E054, {}, 0, G, 0, G, true, 0, 0, plat::ERROR_INVALID_PARAMETER, {}, {}},
};
// clang-format on

class VendorCodes : public OpenSerialPort, public ::testing::WithParamInterface<VendorCase> {
protected:
    void SetUp() override {
        PortOptions options;
        options.tracing = true;
        OpenPort(options);
    }
};

TEST_P(VendorCodes, ResultCountLastErrorAndTraceAsTheRowSays) {
    const VendorCase& c = GetParam();
    RequestBuffers buffers(c.in, c.input, c.inLength, c.out, c.outLength);
    uint32_t returned = kBytesReturnedSentinel;
    BOOL result;
    uint32_t lastError;
    std::vector<std::string> traces;
    {
        DebugCapture capture;
        plat::SetLastError(kLastErrorSentinel);
        result = Ioctl(c.code, buffers.In(), c.inLength, buffers.Out(), c.outLength,
                       c.bytesReturnedGiven ? &returned : nullptr);
        lastError = plat::GetLastError();
        traces = VendorMessages(capture);
    }
    EXPECT_EQ(result, c.expected);
    if (c.bytesReturnedGiven) {
        EXPECT_EQ(returned, c.bytesReturned);
    }
    EXPECT_EQ(lastError, c.lastError);
    EXPECT_EQ(traces, c.traces);
    for (size_t i = 0; i < c.expectedOut.size(); ++i) {
        EXPECT_EQ(buffers.OutBytes()[i], c.expectedOut[i]) << "output byte " << i;
    }
    EXPECT_TRUE(FinishesWithin(milliseconds(5000), [this] {
        EXPECT_TRUE(Ioctl(IOCTL_OSKRA_NOP, nullptr, 0, nullptr, 0)) << "a lock was left held";
    }));
}

INSTANTIATE_TEST_SUITE_P(Table, VendorCodes, ::testing::ValuesIn(kVendorCases),
                         [](const ::testing::TestParamInfo<VendorCase>& row) { return std::string(row.param.name); });

// ---- What the codes do. ----

class VendorEffects : public OpenSerialPort {
protected:
    BOOL Vendor(uint32_t code, const Bytes& input, uint32_t* returned = nullptr, void* out = nullptr,
                uint32_t outLength = 0) {
        return Ioctl(code, input.empty() ? nullptr : input.data(), static_cast<uint32_t>(input.size()), out, outLength,
                     returned);
    }
    uint8_t AuxWritten() const { return card_->LastWritten(AUX_CTRL); }
};

TEST_F(VendorEffects, RtsStopLevelTwoLeavesAuxCtrlAlone) {
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_SET_RTS_STOP_LEVEL, Word(0)));
    const uint8_t before = AuxWritten();
    EXPECT_EQ(before & AUX_RTS_STOP_LEVEL, 0);
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_SET_RTS_STOP_LEVEL, Word(2)));
    EXPECT_EQ(AuxWritten(), before);
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_SET_RTS_STOP_LEVEL, Word(1)));
    EXPECT_EQ(AuxWritten(), before | AUX_RTS_STOP_LEVEL);
}

TEST_F(VendorEffects, CtsFlowControlBitIsInverted) {
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_SET_CTS_FLOW_CTRL, Word(0)));
    EXPECT_TRUE(card_->State().ctsIgnored);
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_SET_CTS_FLOW_CTRL, Word(5)));
    EXPECT_FALSE(card_->State().ctsIgnored);
}

TEST_F(VendorEffects, SetRtsTwoStopsTheFarSideLikeZero) {
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_SET_RTS, {2, 0}));
    EXPECT_TRUE(card_->State().rtsOff);
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_SET_RTS, {1, 0}));
    EXPECT_FALSE(card_->State().rtsOff);
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_SET_RTS, {0, 0}));
    EXPECT_TRUE(card_->State().rtsOff);
}

TEST_F(VendorEffects, StatisticsAfterRemovalReportTheCardAbsent) {
    ASSERT_TRUE(world_->GetSocket(0).RemoveCard());
    OskraStatistics statistics{};
    uint32_t returned = 0;
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_GET_STATISTICS, {}, &returned, &statistics, sizeof statistics));
    EXPECT_EQ(returned, 20u);
    EXPECT_EQ(statistics.cardAbsent, 1u);
    EXPECT_EQ(statistics.reserved, 0u);
}

TEST_F(VendorEffects, StatisticsCountOverruns) {
    card_->InjectOverrun();
    OskraStatistics statistics{};
    ASSERT_TRUE(PollUntil(milliseconds(5000), [&] {
        EXPECT_TRUE(Vendor(IOCTL_OSKRA_GET_STATISTICS, {}, nullptr, &statistics, sizeof statistics));
        return statistics.hwOverruns != 0;
    }));
    EXPECT_EQ(statistics.hwOverruns, 1u);
    EXPECT_EQ(statistics.cardAbsent, 0u);
}

TEST_F(VendorEffects, ReadRegistersShowTheCardType) {
    uint8_t block[64];
    std::memset(block, kUntouched, sizeof block);
    uint32_t returned = 0;
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_READ_REGISTERS, Words({AUX_CTRL, 1}), &returned, block, sizeof block));
    EXPECT_EQ(returned, 64u);
    EXPECT_EQ(block[0] & AUX_CARD_TYPE_MASK, kEricssonCard);
    EXPECT_EQ(block[1], kUntouched);
}

TEST_F(VendorEffects, WriteRegistersWritesRawBytesPastTheShadows) {
    Bytes request = Words({LED3_CTRL, 1});
    request.resize(72, 0);
    request[8] = 0x81;
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_WRITE_REGISTERS, request));
    EXPECT_EQ(card_->LastWritten(LED3_CTRL), 0x81);
}

TEST_F(VendorEffects, LedOneLightsAndDarkens) {
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_LED_CONTROL, Words({1, 0, 0})));
    EXPECT_FALSE(card_->State().led1);
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_LED_CONTROL, Words({1, 1, 0})));
    EXPECT_TRUE(card_->State().led1);
}

TEST_F(VendorEffects, SetBaudrateSwitchesTheCard) {
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_SET_BAUDRATE, Word(2)));  // an old code: 2 x 57600
    EXPECT_EQ(card_->State().cardRate, 115200u);
    EXPECT_EQ(card_->State().moduleRate, 115200u);
}

// An output word, when given, receives the rate in force afterwards.
TEST_F(VendorEffects, SetBaudrateReportsTheRateInForce) {
    uint32_t inForce = 0;
    uint32_t returned = 0;
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_SET_BAUDRATE, Word(115200), &returned, &inForce, sizeof inForce));
    EXPECT_EQ(inForce, 115200u);
    EXPECT_EQ(returned, 4u);

    sim::VendorAnswerKnobs silent;
    silent.answer = false;
    module_->SetVendorAnswer(silent);
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_SET_BAUDRATE, Word(460800), &returned, &inForce, sizeof inForce));
    EXPECT_EQ(inForce, 57600u) << "the failed switch reset the card";
    EXPECT_EQ(card_->State().cardRate, 57600u);
    EXPECT_EQ(card_->State().moduleRate, 57600u);

    ASSERT_TRUE(Vendor(IOCTL_OSKRA_SET_BAUDRATE, Word(19200), &returned, &inForce, sizeof inForce));
    EXPECT_EQ(inForce, 57600u) << "a refused rate changes nothing";
}

TEST_F(VendorEffects, ResetReturnsTheCardToItsDefaultRate) {
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_SET_BAUDRATE, Word(115200)));
    ASSERT_TRUE(Vendor(IOCTL_OSKRA_RESET, {}));
    EXPECT_EQ(card_->State().cardRate, 57600u);
    // The reset's working value, whatever the interrupt enable shows now.
    EXPECT_EQ(card_->LastWritten(LINE_CTRL) & ~LINE_INTERRUPT_ENABLE, 0x28);
}

class TracedStatus : public OpenSerialPort {
protected:
    void SetUp() override {
        PortOptions options;
        options.tracing = true;
        OpenPort(options);
    }
};

TEST_F(TracedStatus, StatusRequestPrintsTheQueueCounts) {
    SendFromModule(Sequence(7, 0x04));
    ASSERT_TRUE(WaitForReceiveQueue(7));
    DebugCapture capture;
    CommStatus();
    bool found = false;
    for (const std::string& m : capture.Messages()) found = found || m == "AmountInInQueue: 7, AmountInOutQueue: 0";
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace serial_test
