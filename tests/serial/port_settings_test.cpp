// The port's settings and state through the standard codes: time-outs, the
// DCB with its line-rate switch, DTR and RTS, purge, status, properties.
#include <atomic>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "device/device_context.h"
#include "engine/card_reset.h"
#include "engine/register_map.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "sim/socket.h"
#include "tests/common/pause_hold.h"
#include "tests/serial/control_buffers.h"

namespace serial_test {
namespace {

constexpr uint32_t kMax = plat::MAXDWORD;

// ---- Time-outs. ----

struct IntervalCase {
    uint32_t given;
    uint32_t stored;
};

// Names the row in test output.
void PrintTo(const IntervalCase& c, std::ostream* os) { *os << "interval " << c.given; }

class StoredReadInterval : public OpenSerialPort, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(StoredReadInterval, IntervalBelowFiveIsRaisedToFive) {
    const plat::COMMTIMEOUTS given{GetParam().given, 7, 11, 13, 17};
    SetTimeouts(given);
    const plat::COMMTIMEOUTS stored = GetTimeouts();
    EXPECT_EQ(stored.ReadIntervalTimeout, GetParam().stored);
    EXPECT_EQ(stored.ReadTotalTimeoutMultiplier, 7u);
    EXPECT_EQ(stored.ReadTotalTimeoutConstant, 11u);
    EXPECT_EQ(stored.WriteTotalTimeoutMultiplier, 13u);
    EXPECT_EQ(stored.WriteTotalTimeoutConstant, 17u);
}

INSTANTIATE_TEST_SUITE_P(Intervals, StoredReadInterval,
                         ::testing::Values(IntervalCase{0, 5}, IntervalCase{4, 5}, IntervalCase{5, 5},
                                           IntervalCase{6, 6}, IntervalCase{kMax, kMax}),
                         [](const ::testing::TestParamInfo<IntervalCase>& row) {
                             return row.param.given == kMax ? std::string("Max")
                                                            : "Given" + std::to_string(row.param.given);
                         });

TEST_F(OpenSerialPort, ReopenRestoresTheDefaultTimeouts) {
    SetTimeouts(plat::COMMTIMEOUTS{50, 1, 2, 3, 4});
    ReopenPort();
    const plat::COMMTIMEOUTS t = GetTimeouts();
    EXPECT_EQ(t.ReadIntervalTimeout, 5u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 100u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 5000000u);
}

// ---- DCB. ----

class DcbRequests : public OpenSerialPort {
protected:
    plat::BOOL SetDcb(const plat::DCB& dcb) { return Ioctl(plat::IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, nullptr, 0); }
    // Refused with ERROR_INVALID_PARAMETER.
    void ExpectRefused(const plat::DCB& dcb) {
        plat::SetLastError(kLastErrorSentinel);
        EXPECT_EQ(SetDcb(dcb), 0);
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
    }
    static bool SameDcb(const plat::DCB& a, const plat::DCB& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};

TEST_F(DcbRequests, DefaultDcbOfAnOpenPort) {
    const plat::DCB dcb = GetDcb();
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, 57600u);
    EXPECT_EQ(dcb.flags, 0x4500u);
    EXPECT_EQ(dcb.ByteSize, 10);
    EXPECT_EQ(dcb.XonLim, 100);
}

TEST_F(DcbRequests, SoftwareFlowControlIsRefusedAndNothingChanges) {
    const plat::DCB before = GetDcb();
    ExpectRefused(DcbWith(57600, plat::DCB_fOutX));
    ExpectRefused(DcbWith(57600, plat::DCB_fInX));
    EXPECT_TRUE(SameDcb(GetDcb(), before));
}

TEST_F(DcbRequests, DefaultDcbWrittenBackIsRefused) { ExpectRefused(GetDcb()); }

TEST_F(DcbRequests, UnlistedRateIsRefusedAndNothingChanges) {
    const plat::DCB before = GetDcb();
    ExpectRefused(DcbWith(19200, 0));
    EXPECT_TRUE(SameDcb(GetDcb(), before));
    EXPECT_EQ(Context()->currentBaud, 57600u);
}

TEST_F(DcbRequests, StoredRateIsTakenWithoutTouchingTheCard) {
    const uint8_t lineCtrlBefore = card_->LastWritten(LINE_CTRL);
    plat::DCB dcb = DcbWith(57600, 0);
    dcb.EvtChar = 0x0A;
    EXPECT_EQ(SetDcb(dcb), 1);
    EXPECT_TRUE(SameDcb(GetDcb(), dcb));
    EXPECT_EQ(card_->LastWritten(LINE_CTRL), lineCtrlBefore);
    EXPECT_EQ(module_->Counters().vendorCommands, 0u);
}

TEST_F(DcbRequests, ListedRateSwitchesTheCardAndItsModule) {
    EXPECT_EQ(SetDcb(DcbWith(115200, 0)), 1);
    EXPECT_EQ(GetDcb().BaudRate, 115200u);
    const sim::CardState state = card_->State();
    EXPECT_EQ(state.cardRate, 115200u);
    EXPECT_EQ(state.moduleRate, 115200u);
    EXPECT_EQ(module_->Counters().vendorCommands, 1u);
    // Written back unchanged: no second switch.
    EXPECT_EQ(SetDcb(DcbWith(115200, 0)), 1);
    EXPECT_EQ(module_->Counters().vendorCommands, 1u);
}

// The card's link thread kept off across the switch's hand-off and the
// card's rate write after it: the command it moves late had left at the
// old rate, and the switch succeeds.
TEST_F(DcbRequests, ListedRateSwitchesWithTheCardsLinkThreadLate) {
    DeviceContext* ctx = Context();
    // Past the module's settle time, so that the command is queued at once.
    while (plat::GetTickCount() - ctx->resetTick < kSettleTimeMs) plat::Sleep(5);
    card_->StallLink(std::chrono::milliseconds(60));
    EXPECT_EQ(SetDcb(DcbWith(115200, 0)), 1);
    EXPECT_EQ(GetDcb().BaudRate, 115200u);
    const sim::CardState state = card_->State();
    EXPECT_EQ(state.cardRate, 115200u);
    EXPECT_EQ(state.moduleRate, 115200u);
    EXPECT_EQ(state.counters.garbledToModule, 0u);
    EXPECT_EQ(module_->Counters().vendorCommands, 1u);
}

// The switch fails because the send queue is busy; the DCB is stored all
// the same, with the rate the card still runs at, and the same DCB sent
// again switches for real. The module holds CTS off meanwhile, so that the
// queue is still busy however late the request comes; the retry waits for
// a quiet line, so that its command is the only thing the card has to send
// within the driver's 100 ms hand-off.
TEST_F(DcbRequests, FailedSwitchStoresTheDcbWithTheRateInForceAndItsRetrySwitches) {
    module_->SetClearToSendHeld(true);
    const Bytes bytes = Sequence(4096);
    ASSERT_EQ(Write(bytes.data(), 4096), 4096u);
    plat::DCB wanted = DcbWith(115200, 0);
    wanted.EvtChar = 0x0A;
    ExpectRefused(wanted);
    const plat::DCB stored = GetDcb();
    EXPECT_EQ(stored.BaudRate, 57600u);
    EXPECT_EQ(stored.EvtChar, 0x0A) << "the rest of the DCB is stored";
    EXPECT_EQ(card_->State().cardRate, 57600u);
    module_->SetClearToSendHeld(false);
    ASSERT_TRUE(WaitForSendQueueEmpty());
    ASSERT_TRUE(card_->WaitForLinkIdle(std::chrono::milliseconds(10000)));
    EXPECT_EQ(SetDcb(wanted), 1);
    EXPECT_EQ(GetDcb().BaudRate, 115200u);
    EXPECT_EQ(card_->State().cardRate, 115200u);
    EXPECT_EQ(card_->State().moduleRate, 115200u);
}

// The module switches but never answers: the driver resets the card, so
// that the card and the module run at one rate again, and the DCB tells the
// caller which.
TEST_F(DcbRequests, SwitchWithoutAnswerResetsTheCardAndTheDcbTellsTheRate) {
    sim::VendorAnswerKnobs silent;
    silent.answer = false;
    module_->SetVendorAnswer(silent);
    ExpectRefused(DcbWith(230400, 0));
    EXPECT_EQ(GetDcb().BaudRate, 57600u);
    EXPECT_EQ(card_->State().cardRate, 57600u);
    EXPECT_EQ(card_->State().moduleRate, 57600u);
}

class TervaloDcbRequests : public DcbRequests {
protected:
    void SetUp() override {
        PortOptions options;
        options.cardType = sim::kTervaloCardType;
        OpenPort(options);
    }
};

TEST_F(TervaloDcbRequests, HighestRateSwitchesTheCard) {
    EXPECT_EQ(SetDcb(DcbWith(921600, 0)), 1);
    EXPECT_EQ(card_->State().cardRate, 921600u);
    EXPECT_EQ(card_->State().moduleRate, 921600u);
}

TEST_F(TervaloDcbRequests, RefusedRateStoresTheRateInForceAndIsTriedAgainOnRetry) {
    ExpectRefused(DcbWith(460800, 0));
    EXPECT_EQ(GetDcb().BaudRate, 115200u) << "the rate the card runs at";
    ExpectRefused(DcbWith(460800, 0));  // not taken as "unchanged"
    EXPECT_EQ(Context()->currentBaud, 115200u);
}

TEST_F(TervaloDcbRequests, DefaultRateWrittenBackIsTakenWithoutASwitch) {
    // The DCB says 57600 after open although the Tervalo card runs at 115200.
    const uint8_t lineCtrlBefore = card_->LastWritten(LINE_CTRL);
    EXPECT_EQ(SetDcb(DcbWith(57600, 0)), 1);
    EXPECT_EQ(card_->LastWritten(LINE_CTRL), lineCtrlBefore);
}

TEST_F(TervaloDcbRequests, ReopenForgetsAFailedSwitch) {
    ASSERT_EQ(SetDcb(DcbWith(115200, 0)), 1);
    ExpectRefused(DcbWith(57600, 0));  // the Tervalo card has no 57600
    ReopenPort();
    // The open period's DCB says 57600 again: written back, it is unchanged.
    EXPECT_EQ(SetDcb(DcbWith(57600, 0)), 1);
}

// ---- DTR and RTS. ----

TEST_F(DcbRequests, HandshakeControlRefusesTheLineRequests) {
    ASSERT_EQ(SetDcb(DcbWith(57600, plat::DTR_CONTROL_HANDSHAKE << plat::DCB_fDtrControlShift)), 1);
    for (uint32_t code : {plat::IOCTL_SERIAL_SET_DTR, plat::IOCTL_SERIAL_CLR_DTR}) {
        plat::SetLastError(kLastErrorSentinel);
        EXPECT_EQ(Ioctl(code, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(Ioctl(plat::IOCTL_SERIAL_SET_RTS, nullptr, 0, nullptr, 0), 1);

    ASSERT_EQ(SetDcb(DcbWith(57600, plat::RTS_CONTROL_HANDSHAKE << plat::DCB_fRtsControlShift)), 1);
    for (uint32_t code : {plat::IOCTL_SERIAL_SET_RTS, plat::IOCTL_SERIAL_CLR_RTS}) {
        plat::SetLastError(kLastErrorSentinel);
        EXPECT_EQ(Ioctl(code, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(Ioctl(plat::IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0), 1);
}

TEST_F(OpenSerialPort, ClearRtsStopsTheFarSideAndSetRtsLetsItSend) {
    ASSERT_EQ(Ioctl(plat::IOCTL_SERIAL_CLR_RTS, nullptr, 0, nullptr, 0), 1);
    EXPECT_TRUE(card_->State().rtsOff);
    EXPECT_EQ(Context()->rtsHeldOff, 1u);
    ASSERT_EQ(Ioctl(plat::IOCTL_SERIAL_SET_RTS, nullptr, 0, nullptr, 0), 1);
    EXPECT_FALSE(card_->State().rtsOff);
    EXPECT_EQ(Context()->rtsHeldOff, 0u);
}

TEST_F(OpenSerialPort, SetRtsLeavesTheReceiveEnginesHoldToTheNextRead) {
    ASSERT_EQ(Ioctl(plat::IOCTL_SERIAL_CLR_RTS, nullptr, 0, nullptr, 0), 1);
    Context()->rxFlowStopped = 1;  // as if the receive ring had run nearly full
    ASSERT_EQ(Ioctl(plat::IOCTL_SERIAL_SET_RTS, nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(Context()->rtsHeldOff, 0u);
    EXPECT_TRUE(card_->State().rtsOff) << "RTS asserted while the receive engine holds the far side off";
    uint8_t byte;
    SetTimeouts(plat::COMMTIMEOUTS{kMax, 0, 0, 0, 5000000});
    Read(&byte, 1);  // the ring has room: the read lets the far side send
    EXPECT_FALSE(card_->State().rtsOff);
    EXPECT_EQ(Context()->rxFlowStopped, 0u);
}

// The client holds RTS off while a read is letting the far side send again:
// the read is held between its look at the hold and RTS on, and the hold
// asked for there is kept.
TEST_F(OpenSerialPort, RtsHoldDuringTheReadsReleaseOfTheFarSideIsKept) {
    Context()->rxFlowStopped = 1;  // as if the ring had run nearly full; it has room now
    SetTimeouts(plat::COMMTIMEOUTS{kMax, 0, 0, 0, 5000000});
    test_support::PauseHold releaseChecked(plat::PausePoint::FarSideReleaseChecked);
    std::thread reader([this] {
        uint8_t byte;
        Read(&byte, 1);
    });
    ASSERT_TRUE(releaseChecked.AwaitHeld());
    std::atomic<bool> holdDone{false};
    std::thread holder([&] {
        EXPECT_EQ(Ioctl(plat::IOCTL_SERIAL_CLR_RTS, nullptr, 0, nullptr, 0), 1);
        holdDone = true;
    });
    // A hold that does not wait for the read lands in the gap now.
    PollUntil(milliseconds(1000), [&] { return holdDone.load(); });
    releaseChecked.Release();
    reader.join();
    holder.join();
    EXPECT_EQ(Context()->rtsHeldOff, 1u);
    EXPECT_TRUE(card_->State().rtsOff) << "RTS asserted under the client's hold";
}

// ---- Purge. ----

using Purging = OpenSerialPort;

TEST_F(Purging, ReceiveClearEmptiesTheQueueAndLaterBytesComeThrough) {
    SendFromModule(Sequence(40, 0x04));
    ASSERT_TRUE(WaitForReceiveQueue(40));
    Purge(plat::PURGE_RXCLEAR);
    EXPECT_EQ(CommStatus().ComStat.cbInQue, 0u);
    const Bytes later = Sequence(20, 0x30);
    SendFromModule(later);
    ASSERT_TRUE(WaitForReceiveQueue(20));
    Bytes got(20);
    EXPECT_EQ(Read(got.data(), 20), 20u);
    EXPECT_EQ(got, later);
}

// Clears that meet the interrupt service storing bytes leave the ring whole:
// what comes after the last clear is read back exactly.
TEST_F(Purging, ReceiveClearsDuringAStreamLeaveTheQueueConsistent) {
    std::atomic<bool> streaming{true};
    std::thread sender([&] {
        while (streaming) {
            SendFromModule(Sequence(40, 0x04));
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    for (int i = 0; i < 50; ++i) {
        Purge(plat::PURGE_RXCLEAR);
        std::this_thread::sleep_for(milliseconds(1));
    }
    streaming = false;
    sender.join();
    ASSERT_TRUE(card_->WaitForLinkIdle(milliseconds(10000)));
    ASSERT_TRUE(card_->WaitFor(
        [](const sim::CardState& st) {
            return st.fifoCount == 0 && !st.receive[0].handedOver && !st.receive[1].handedOver &&
                   st.receive[0].count == 0 && st.receive[1].count == 0;
        },
        milliseconds(10000)))
        << "the driver left a received buffer on the card";
    Purge(plat::PURGE_RXCLEAR);
    const Bytes marker = Sequence(50, 0x20);
    SendFromModule(marker);
    ASSERT_TRUE(WaitForReceiveQueue(50));
    EXPECT_EQ(CommStatus().ComStat.cbInQue, 50u);
    Bytes got(64);
    SetTimeouts(plat::COMMTIMEOUTS{plat::MAXDWORD, 0, 0, 0, 5000000});
    ASSERT_EQ(Read(got.data(), 64), 50u);
    got.resize(50);
    EXPECT_EQ(got, marker);
}

TEST_F(Purging, ReceiveClearAloneDoesNotWakeAReaderButAbortDoes) {
    SetTimeouts(plat::COMMTIMEOUTS{5, 0, 10000, 0, 5000000});
    Bytes buffer(10);
    std::future<uint32_t> read = std::async(std::launch::async, [&] { return Read(buffer.data(), 10); });
    ASSERT_EQ(read.wait_for(milliseconds(100)), std::future_status::timeout);
    Purge(plat::PURGE_RXCLEAR);
    EXPECT_EQ(read.wait_for(milliseconds(300)), std::future_status::timeout) << "the receive clear woke the reader";
    Purge(plat::PURGE_RXABORT);
    ASSERT_EQ(read.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(read.get(), 0u);
}

TEST_F(Purging, TransmitClearEmptiesTheSendQueueAndLaterWritesGoOut) {
    const Bytes bytes = Sequence(4096);
    ASSERT_EQ(Write(bytes.data(), 4096), 4096u);
    EXPECT_GT(CommStatus().ComStat.cbOutQue, 0u);
    Purge(plat::PURGE_TXCLEAR);
    EXPECT_EQ(CommStatus().ComStat.cbOutQue, 0u);
    const Bytes later(50, 0xA5);  // a value the first write never sent
    ASSERT_EQ(Write(later.data(), 50), 50u);
    Bytes sent;
    EXPECT_TRUE(PollUntil(milliseconds(10000), [&] {
        sent = link_.ToModule();
        return sent.size() >= 50 && Bytes(sent.end() - 50, sent.end()) == later;
    })) << "the later write did not go out whole";
    EXPECT_LT(sent.size(), 4096u + 50u) << "the cleared bytes went out";
}

// ---- Status. ----

using PortStatus = OpenSerialPort;

TEST_F(PortStatus, QueueCountsOfAFreshPortAreZeroWithNoErrors) {
    const plat::SERIAL_DEV_STATUS status = CommStatus();
    EXPECT_EQ(status.Errors, 0u);
    EXPECT_EQ(status.ComStat.cbInQue, 0u);
    EXPECT_EQ(status.ComStat.cbOutQue, 0u);
}

TEST_F(PortStatus, ReceivedBytesShowInTheInQueue) {
    SendFromModule(Sequence(33, 0x04));
    ASSERT_TRUE(WaitForReceiveQueue(33));
    EXPECT_EQ(CommStatus().ComStat.cbInQue, 33u);
}

TEST_F(PortStatus, RemovedCardShowsAsIoError) {
    ASSERT_TRUE(world_->GetSocket(0).RemoveCard());
    EXPECT_EQ(CommStatus().Errors & plat::CE_IOE, plat::CE_IOE);
}

TEST_F(PortStatus, OverrunShowsAsOverrun) {
    card_->InjectOverrun();
    ASSERT_TRUE(PollUntil(milliseconds(5000), [&] { return (CommStatus().Errors & plat::CE_OVERRUN) != 0; }));
    EXPECT_EQ(CommStatus().Errors & (plat::CE_RXOVER | plat::CE_IOE), 0u);
}

// Received buffers handed over with no reader: the ring runs full and the
// next buffer does not fit. Injected buffers pass the far side's RTS.
TEST_F(PortStatus, ReceiveRingOverflowShowsAsRxOverAlsoAfterReopen) {
    const Bytes chunk(31, 0x04);
    for (int i = 0; i < 600 && Context()->ringOverflowCount == 0; ++i) {
        const int slot = i % 2;
        card_->InjectReceiveBuffer(slot == 0 ? sim::Card::Buffer::A : sim::Card::Buffer::B, chunk);
        ASSERT_TRUE(
            card_->WaitFor([slot](const sim::CardState& s) { return !s.receive[slot].handedOver; }, milliseconds(5000)))
            << "buffer " << i << " was not taken";
    }
    EXPECT_EQ(CommStatus().Errors & plat::CE_RXOVER, plat::CE_RXOVER);
    ReopenPort();
    EXPECT_EQ(CommStatus().Errors & plat::CE_RXOVER, plat::CE_RXOVER);
}

TEST_F(PortStatus, ModemStatusIsCtsAndDsr) {
    uint32_t modem = 0;
    uint32_t returned = 0;
    ASSERT_TRUE(Ioctl(plat::IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &modem, sizeof modem, &returned));
    EXPECT_EQ(modem, plat::MS_CTS_ON | plat::MS_DSR_ON);
}

// ---- Properties. ----

TEST_F(OpenSerialPort, PropertiesDescribeThePort) {
    plat::COMMPROP p;
    std::memset(&p, 0xCC, sizeof p);
    uint32_t returned = 0;
    ASSERT_TRUE(Ioctl(plat::IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &p, sizeof p, &returned));
    EXPECT_EQ(returned, 64u);
    EXPECT_EQ(p.wPacketLength, 64);
    EXPECT_EQ(p.wPacketVersion, 1);
    EXPECT_EQ(p.dwServiceMask, plat::SP_SERIALCOMM);
    EXPECT_EQ(p.dwReserved1, 0u);
    EXPECT_EQ(p.dwMaxTxQueue, 0u);
    EXPECT_EQ(p.dwMaxRxQueue, 0u);
    EXPECT_EQ(p.dwMaxBaud, plat::BAUD_USER);
    EXPECT_EQ(p.dwProvSubType, plat::PST_UNSPECIFIED);
    EXPECT_EQ(p.dwProvCapabilities, 0xCFu);
    EXPECT_EQ(p.dwSettableParams, 0x7Fu);
    EXPECT_EQ(p.dwSettableBaud, 0xFFFFFFFFu);
    EXPECT_EQ(p.wSettableData, 0x000F);
    EXPECT_EQ(p.wSettableStopParity, 0x1F07);
    EXPECT_EQ(p.dwCurrentTxQueue, 4096u);
    EXPECT_EQ(p.dwCurrentRxQueue, 16384u);
    EXPECT_EQ(p.dwProvSpec1, 0u);
    EXPECT_EQ(p.dwProvSpec2, 0u);
    EXPECT_EQ(p.wcProvChar[0], 0);
    EXPECT_EQ(p.wcProvChar[1], 0);
}

}  // namespace
}  // namespace serial_test
