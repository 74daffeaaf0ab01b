// The card's own rules, each broken the way a faulty driver would break it:
// the module then does not answer, the bytes come out garbled or lost. The
// driver's own sequence, run beside each, still works.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "sim/bluetooth_module.h"
#include "sim/module_factory.h"
#include "tests/sim/card_test_support.h"
#include "tests/sim/reset_rule_cases.h"

namespace sim {
namespace cardtest {
namespace {

// A card with the real module of its type behind it, reached as the driver
// reaches it.
class CardWithRealModule : public CardWorld {
protected:
    void SetUpWithModule(uint8_t typeCode, bool paced = false) {
        SetUpCard(typeCode, paced, 57600);
        ModuleOptions options;
        options.knobs.junkAfterReset = false;
        options.knobs.settleMs = kSettleMs;
        auto module = MakeModule(typeCode, options);
        real_ = module.get();
        card_->AttachModule(std::move(module));
        module_ = nullptr;
        socket_->Violations().Clear();
    }

    // Sends HCI_Reset and reads what comes back within `timeout`.
    Bytes AskForResetComplete(std::chrono::milliseconds timeout = 600ms) {
        LoadSendBuffer(nextSend_, kReset);
        nextSend_ ^= 1;
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!Contains(got, kResetComplete)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            // As the driver does: a buffer is read when the card reports it full.
            const uint8_t full = nextReceive_ == 0 ? 0x04 : 0x08;
            const int slot = nextReceive_;
            if (left.count() <= 0 ||
                !WaitState([full](const CardState& s) { return (s.intStatus & full) != 0; }, left)) {
                break;
            }
            const Bytes part = ReadReceiveBuffer(slot);
            got.insert(got.end(), part.begin(), part.end());
            nextReceive_ ^= 1;
        }
        return got;
    }

    BluetoothModule* real_ = nullptr;
    int nextSend_ = 0;
    int nextReceive_ = 0;
};

class ResetRule : public CardWithRealModule, public ::testing::WithParamInterface<ResetRuleCase> {
protected:
    void SetUp() override { SetUpWithModule(GetParam().typeCode); }
};

TEST_P(ResetRule, DecidesWhetherTheModuleAnswers) {
    const ResetRuleCase& c = GetParam();
    RunResetSequence(c.typeCode == kEricssonCardType, c.steps);
    if (c.steps.pulse < kMinResetPulse && lastPulse_ >= kMinResetPulse) {
        // The host held the test between the two writes as long as a real
        // pulse: the card rightly took it as one, and the case cannot judge.
        GTEST_SKIP() << "the host held the reset "
                     << std::chrono::duration_cast<std::chrono::microseconds>(lastPulse_).count() << " us";
    }
    if (c.waitSettle) std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const Bytes got = AskForResetComplete();
    EXPECT_EQ(Contains(got, kResetComplete), c.answered) << got.size() << " bytes came back";
    if (c.answered) {
        EXPECT_EQ(socket_->Violations().Count(), 0u) << socket_->Violations().Describe();
        EXPECT_EQ(card_->Counters().garbledFromModule, 0u);
    } else if (c.counted) {
        EXPECT_GT(socket_->Violations().Count(c.violation), 0u) << socket_->Violations().Describe();
    }
}

INSTANTIATE_TEST_SUITE_P(CardTypes, ResetRule, ::testing::ValuesIn(kResetRuleCases), ResetRuleCaseName);

TEST_F(CardWithRealModule, BuffersNotReleasedAtResetLoseTheModulesBytes) {
    SetUpWithModule(kEricssonCardType, true);
    RunResetSequence(true, kNoBufferRelease);
    Write(reg::AUX_CTRL, 0x2C);  // the RTS stop level cleared: the card does not hold the module
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    // Three commands: their answers find both buffers with the host, fill
    // the FIFO, and the rest is lost; the card says so.
    Bytes three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), kReset.begin(), kReset.end());
    LoadSendBuffer(0, three);
    ASSERT_TRUE(WaitState([](const CardState& s) { return (s.intStatus & 0x10) != 0; }, 2s));
    EXPECT_GT(card_->Counters().bytesLost, 0u);
    EXPECT_EQ(card_->Counters().handOvers, 0u);
}

TEST_F(CardWithRealModule, NoInitialConfigurationLeavesTheLinkStopped) {
    SetUpWithModule(kEricssonCardType);
    RunResetSequence(true, kNoInitialConfiguration);
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    LoadSendBuffer(0, kReset);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(card_->State().send[0].busy);  // nothing left the card
    EXPECT_EQ(real_->Counters().bytesFromCard, 0u);
    Write(reg::INIT_CFG, 0x3C);  // written late, the card runs
    EXPECT_TRUE(Contains(AskForResetComplete(), kResetComplete));
}

TEST_F(CardWithRealModule, ModuleHearsNothingUntilItHasSettled) {
    SetUpWithModule(kTervaloCardType);
    RunResetSequence(false);
    const Bytes early = AskForResetComplete(50ms);
    EXPECT_FALSE(Contains(early, kResetComplete));
    EXPECT_GT(real_->Counters().bytesBeforeReady, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    EXPECT_TRUE(Contains(AskForResetComplete(), kResetComplete));
}

// The module answers what it has heard, never sooner: on the paced link the
// answer's first byte ends no earlier than one byte time after the command's
// last byte reached the module, however late the link thread passed it on.
TEST_F(CardWithRealModule, AnswerStartsNoEarlierThanTheCommandsLastByte) {
    SetUpWithModule(kEricssonCardType, true);
    RunResetSequence(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    std::mutex mutex;
    size_t commandBytes = 0;
    uint64_t commandEnd = 0;  // microseconds: the command's last byte reached the module
    uint64_t answerFirst = 0;
    constexpr uint64_t kByteMicros = 10'000'000 / 57600;
    card_->SetLinkTap([&](bool toModule, const uint8_t*, size_t n, uint64_t us) {
        std::lock_guard<std::mutex> guard(mutex);
        if (toModule) {
            // A batch is stamped with its first byte's arrival.
            commandEnd = us + (n - 1) * kByteMicros;
            commandBytes += n;
        } else if (answerFirst == 0 && commandBytes >= 4) {
            answerFirst = us;
        }
    });
    // Read_BD_ADDR: answered as soon as it is heard.
    const Bytes readAddress = {0x01, 0x09, 0x10, 0x00};
    LoadSendBuffer(0, readAddress);
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    EXPECT_EQ(ReadReceiveBuffer(0).size(), 13u);
    card_->SetLinkTap(nullptr);
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(commandBytes, readAddress.size());
    ASSERT_NE(answerFirst, 0u);
    EXPECT_GE(answerFirst + 1, commandEnd + kByteMicros);
}

// ---- The Tervalo latch and its rates. ----

struct LatchCase {
    const char* name;
    uint8_t code;  // LINE_CTRL rate code under the latch
    std::chrono::milliseconds hold;
    bool linkWorks;     // bytes cross unchanged afterwards
    uint32_t cardRate;  // the card's rate afterwards
};
// Printed by its name, so the test names stay the same from build to build.
void PrintTo(const LatchCase& c, std::ostream* os) { *os << c.name; }

class TervaloLatch : public CardWorld, public ::testing::WithParamInterface<LatchCase> {
protected:
    void SetUp() override { SetUpCard(kTervaloCardType, false, 115200); }
};

TEST_P(TervaloLatch, TakesOnlyARateItRunsAtHeldForItsTime) {
    const LatchCase& c = GetParam();
    const uint8_t base = 0x68 | c.code;
    // A busy host can stretch a hold meant to be too short past the latch's
    // time (it never shortens one): such a try is not the case asked for, and
    // the card is reset and the latch tried again.
    for (int attempt = 0;; ++attempt) {
        RunResetSequence(false);
        Write(reg::LINE_CTRL, base);
        const auto opened = std::chrono::steady_clock::now();
        Write(reg::LINE_CTRL, base | 0x10);
        std::this_thread::sleep_for(c.hold);
        Write(reg::LINE_CTRL, base);
        const bool stretched = std::chrono::steady_clock::now() - opened >= kRateLatchHold;
        if (c.hold >= kRateLatchHold || !stretched) break;
        ASSERT_LT(attempt, 20) << "the host never let a short hold stay short";
    }
    // The link asks the module without the card's lock, with the rates it
    // read before: a pass begun before the closing write could carry the
    // module's bytes judged by the latch as it stood then. The module sends
    // once the link is idle, so its bytes meet the UART the close left.
    ASSERT_TRUE(card_->WaitForLinkIdle(5s));
    const CardState s = card_->State();
    EXPECT_EQ(s.cardRate, c.cardRate);
    EXPECT_EQ(s.uartRateValid, c.linkWorks);

    const Bytes sent = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    module_->Send(sent);
    ASSERT_TRUE(WaitState([](const CardState& st) { return st.receive[0].handedOver; }));
    const Bytes got = ReadReceiveBuffer(0);
    EXPECT_EQ(got == sent, c.linkWorks);
    EXPECT_EQ(card_->Counters().garbledFromModule == 0, c.linkWorks);
}

INSTANTIATE_TEST_SUITE_P(Codes, TervaloLatch,
                         ::testing::Values(LatchCase{"To921600", 3, 100ms, true, 921600},
                                           LatchCase{"To115200", 1, 100ms, true, 115200},
                                           LatchCase{"To921600HeldTooShort", 3, 0ms, false, 115200},
                                           LatchCase{"To38400", 0, 100ms, false, 115200},
                                           LatchCase{"To460800", 2, 100ms, false, 115200}),
                         [](const ::testing::TestParamInfo<LatchCase>& row) { return row.param.name; });

// ---- The receive page select. ----

struct PageCase {
    const char* name;
    bool selectFirstPage;  // BUF_CTRL 0 after the length byte
};
// Printed by its name, so the test names stay the same from build to build.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class ReceivePageSelect : public CardWorld, public ::testing::WithParamInterface<PageCase> {
protected:
    void SetUp() override { SetUpCard(kEricssonCardType, false, 57600); }

    Bytes ReadFirstPage(int slot) {
        const uint8_t base = slot == 0 ? reg::BUF_A : reg::BUF_B;
        const uint8_t length = Read(base);
        if (GetParam().selectFirstPage) Write(reg::BUF_CTRL, 0);
        Bytes bytes;
        for (uint8_t i = 0; i < length && i < 15; ++i) bytes.push_back(Read(static_cast<uint8_t>(base + 1 + i)));
        Write(reg::INT_STATUS, slot == 0 ? 4 : 8);
        Write(reg::BUF_CTRL, slot == 0 ? 4 : 8);
        return bytes;
    }
};

TEST_P(ReceivePageSelect, DecidesWhatTheDataOffsetsShow) {
    // A full buffer first, so the second page holds bytes of its own.
    Bytes full;
    for (uint8_t i = 0; i < 31; ++i) full.push_back(static_cast<uint8_t>(0x40 + i));
    module_->Send(full);
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    ASSERT_EQ(ReadReceiveBuffer(0), full);
    // Then short buffers, read without the second page, in their alternation.
    for (int round = 0; round < 2; ++round) {
        const Bytes shortOne = {static_cast<uint8_t>(0x01 + round), 0x02, 0x03};
        module_->Send(shortOne);
        const int slot = (round + 1) % 2;
        ASSERT_TRUE(WaitState([slot](const CardState& s) { return s.receive[slot].handedOver; }));
        EXPECT_EQ(ReadFirstPage(slot) == shortOne, GetParam().selectFirstPage) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Card, ReceivePageSelect,
                         ::testing::Values(PageCase{"FirstPageSelected", true}, PageCase{"NoPageSelected", false}),
                         [](const ::testing::TestParamInfo<PageCase>& row) { return row.param.name; });

// ---- A card pulled while the interrupt service runs. ----

// An interrupt service that reads the status, then every register of the
// window, and records what it read.
struct RecordingService {
    volatile uint8_t* regs = nullptr;
    std::mutex mutex;
    std::condition_variable called;
    std::vector<Bytes> calls;  // per call: INT_STATUS, then offsets 0x00 to 0x3F

    static void Isr(uintptr_t context) {
        auto* self = reinterpret_cast<RecordingService*>(context);
        Bytes seen;
        seen.push_back(plat::ReadRegisterUchar(self->regs + reg::INT_STATUS));
        for (uint8_t offset = 0; offset < reg::kWindowSize; ++offset) {
            seen.push_back(plat::ReadRegisterUchar(self->regs + offset));
        }
        // Acknowledge and release what the card reported (nothing once gone).
        plat::WriteRegisterUchar(self->regs + reg::INT_STATUS, 0xFF);
        plat::WriteRegisterUchar(self->regs + reg::BUF_CTRL, 12);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->calls.push_back(seen);
        self->called.notify_all();
    }
    bool WaitCalls(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return called.wait_for(lock, 5s, [&] { return calls.size() >= n; });
    }
};

struct RemovalCase {
    const char* name;
    bool floating;
};
// Printed by its name, so the test names stay the same from build to build.
void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class CardPulledInService : public CardWorld, public ::testing::WithParamInterface<RemovalCase> {
protected:
    void SetUp() override {
        SetUpCard(kEricssonCardType, false, 57600);
        service_.regs = regs_;
        ASSERT_EQ(api_.RequestIRQ(client_, plat::CARD_SOCKET_HANDLE{kSocket, 0}, &RecordingService::Isr,
                                  reinterpret_cast<uintptr_t>(&service_)),
                  plat::CERR_SUCCESS);
    }
    void TearDown() override {
        if (client_ != nullptr) api_.ReleaseIRQ(client_, plat::CARD_SOCKET_HANDLE{kSocket, 0});
        CardWorld::TearDown();
    }
    RecordingService service_;
};

TEST_P(CardPulledInService, ReadsAllOnesFromThatMomentAndFloatsOnceWhenAsked) {
    socket_->SetFloatingInterruptOnRemoval(GetParam().floating);
    socket_->PullCardAtNextStatusRead();
    const size_t eventsBefore = EventRecorder::Instance().Events().size();
    Write(reg::LINE_CTRL, 0x40);
    module_->Send({1, 2, 3});
    ASSERT_TRUE(EventRecorder::Instance().WaitEvents(eventsBefore + 1));
    EXPECT_EQ(EventRecorder::Instance().Events().back().event, plat::CE_CARD_REMOVAL);
    const size_t expected = GetParam().floating ? 2 : 1;
    ASSERT_TRUE(service_.WaitCalls(expected));
    std::this_thread::sleep_for(50ms);  // no further call comes

    std::lock_guard<std::mutex> guard(service_.mutex);
    ASSERT_EQ(service_.calls.size(), expected);
    // The first call read the status the card reported, then the card was gone.
    EXPECT_EQ(service_.calls[0][0], 0x04);
    for (size_t call = 0; call < service_.calls.size(); ++call) {
        const Bytes& seen = service_.calls[call];
        EXPECT_TRUE(std::all_of(seen.begin() + 1, seen.end(), [](uint8_t b) { return b == 0xFF; })) << call;
        if (call > 0) {
            EXPECT_EQ(seen[0], 0xFF);
        }
    }
    EXPECT_EQ(world_->Services().IsrCalls(kSocket), expected);
}

INSTANTIATE_TEST_SUITE_P(Removal, CardPulledInService,
                         ::testing::Values(RemovalCase{"LineHeldLow", false}, RemovalCase{"LineFloats", true}),
                         [](const ::testing::TestParamInfo<RemovalCase>& row) { return row.param.name; });

}  // namespace
}  // namespace cardtest
}  // namespace sim
