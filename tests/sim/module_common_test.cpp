// What both modules share: reset and its junk, silence, CTS, the H4 parser
// in front of the controller, and the wake-up of the link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "module_test_link.h"
#include "sim/bluetooth_module.h"
#include "sim/hci.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using testing_link::Bytes;
using testing_link::ModuleOnBuiltin;
using testing_link::NoJunk;

const Bytes kResetComplete = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};

class BothModuleTypes : public ::testing::TestWithParam<uint8_t> {};

TEST_P(BothModuleTypes, SendsLineNoiseWhenLeavingResetByDefault) {
    ModuleOnBuiltin world(GetParam());
    EXPECT_TRUE(world.module->Knobs().junkAfterReset);
    world.PowerCycle();
    const Bytes junk = world.link->Take(4);
    EXPECT_EQ(junk, (Bytes{0x00, 0xFF, 0x7F, 0x80}));
    for (uint8_t b : junk) {
        EXPECT_FALSE(b >= 1 && b <= 4) << "junk byte " << int(b) << " looks like a packet indicator";
    }
    world.link->Send(hci::Command(hci::kReset));
    EXPECT_EQ(world.link->Take(7), kResetComplete);
}

TEST_P(BothModuleTypes, SendsNothingBeforeTheFirstResetNorWithTheJunkKnobOff) {
    ModuleOnBuiltin world(GetParam(), NoJunk());
    EXPECT_EQ(world.module->BytesQueuedForCard(), 0u);
    world.PowerCycle();
    EXPECT_EQ(world.module->BytesQueuedForCard(), 0u);
}

TEST_P(BothModuleTypes, SendsTheJunkBytesItIsGiven) {
    ModuleOnBuiltin world(GetParam());
    world.module->SetJunkBytes({0xAA, 0x55});
    world.PowerCycle();
    EXPECT_EQ(world.link->Take(2), (Bytes{0xAA, 0x55}));
    EXPECT_EQ(world.module->BytesQueuedForCard(), 0u);
}

TEST_P(BothModuleTypes, HeldInResetHearsNothingAndSendsNothing) {
    ModuleOnBuiltin world(GetParam(), NoJunk());
    world.link->Send(hci::Command(hci::kReset));
    EXPECT_EQ(world.module->BytesQueuedForCard(), 7u);
    world.module->SetReset(true);
    EXPECT_TRUE(world.module->InReset());
    EXPECT_EQ(world.module->BytesQueuedForCard(), 0u);  // cleared
    world.link->Send(hci::Command(hci::kReset));
    uint8_t byte = 0;
    EXPECT_FALSE(world.module->TakeByteForCard(&byte));
    EXPECT_EQ(world.controller->CommandsSeen(), 1u);
    world.module->SetReset(false);
    EXPECT_EQ(world.module->BytesQueuedForCard(), 0u);
}

TEST_P(BothModuleTypes, ResetInTheMiddleOfAPacketStartsTheParserAfresh) {
    ModuleOnBuiltin world(GetParam(), NoJunk());
    world.link->Send({0x01, 0x03});  // half a command
    world.PowerCycle();
    world.link->Send(hci::Command(hci::kReset));
    EXPECT_EQ(world.link->Take(7), kResetComplete);
}

TEST_P(BothModuleTypes, PowerCycleResetsTheController) {
    ModuleOnBuiltin world(GetParam(), NoJunk());
    world.link->Send(hci::Command(hci::kWriteLoopbackMode, {0x01}));
    world.PowerCycle();
    EXPECT_EQ(world.controller->LoopbackMode(), 0x00);
}

TEST_P(BothModuleTypes, CountsGarbageAndHandsEveryWholePacketOn) {
    ModuleOnBuiltin world(GetParam(), NoJunk());
    world.link->Send({0xFF, 0x00, 0x81});
    world.link->Send(hci::Command(hci::kReadBdAddr));
    world.link->Send({0x02, 0x01, 0x00, 0x01, 0x00, 0x55});
    const auto counters = world.module->Counters();
    EXPECT_EQ(counters.garbageBytes, 3u);
    EXPECT_EQ(counters.packetsFromHost, 2u);
    EXPECT_EQ(counters.bytesFromCard, 3u + 4u + 6u);
    EXPECT_EQ(world.controller->CommandsSeen(), 1u);
    EXPECT_EQ(world.controller->DataPacketsDropped(), 1u);
}

TEST_P(BothModuleTypes, SilentModuleDropsWhatItWouldSend) {
    ModuleOnBuiltin world(GetParam(), NoJunk());
    world.module->SetSilent(true);
    world.link->Send(hci::Command(hci::kReset));
    EXPECT_EQ(world.controller->CommandsSeen(), 1u);  // it still hears
    EXPECT_EQ(world.module->BytesQueuedForCard(), 0u);
    EXPECT_EQ(world.module->Counters().packetsDropped, 1u);
    world.module->SetSilent(false);
    world.link->Send(hci::Command(hci::kReset));
    EXPECT_EQ(world.link->Take(7), kResetComplete);
}

TEST_P(BothModuleTypes, GoingSilentLosesWhatWasQueued) {
    ModuleOnBuiltin world(GetParam(), NoJunk());
    world.link->Send(hci::Command(hci::kReset));
    EXPECT_EQ(world.link->Take(3), (Bytes{0x04, 0x0E, 0x04}));
    world.module->SetSilent(true);
    uint8_t byte = 0;
    EXPECT_FALSE(world.module->TakeByteForCard(&byte));
    world.module->SetSilent(false);
    EXPECT_FALSE(world.module->TakeByteForCard(&byte));
}

TEST_P(BothModuleTypes, ClearToSendUnlessHeld) {
    ModuleOnBuiltin world(GetParam(), NoJunk());
    EXPECT_TRUE(world.module->ClearToSend());
    world.module->SetClearToSendHeld(true);
    EXPECT_FALSE(world.module->ClearToSend());
    world.module->SetClearToSendHeld(false);
    EXPECT_TRUE(world.module->ClearToSend());
}

// A host that takes nothing: the answers fill half the buffer toward the
// card, CTS goes off, and answers beyond the buffer are dropped rather
// than queued (a card that ignores CTS keeps sending).
TEST_P(BothModuleTypes, HoldsCtsOffWhileItsBufferTowardTheCardIsHalfFull) {
    ModuleKnobs knobs = NoJunk();
    knobs.bufferForCard = 28;  // four Command Completes of 7 bytes
    ModuleOnBuiltin world(GetParam(), knobs);
    world.link->Send(hci::Command(hci::kReset));
    EXPECT_TRUE(world.module->ClearToSend());
    world.link->Send(hci::Command(hci::kReset));
    EXPECT_FALSE(world.module->ClearToSend());
    for (int i = 0; i < 3; ++i) world.link->Send(hci::Command(hci::kReset));
    EXPECT_EQ(world.module->BytesQueuedForCard(), 28u);
    EXPECT_EQ(world.module->Counters().packetsDropped, 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(world.link->Take(7), kResetComplete);
    EXPECT_TRUE(world.module->ClearToSend());
}

TEST_P(BothModuleTypes, WakesTheLinkWhenItHasBytes) {
    ModuleOnBuiltin world(GetParam(), NoJunk());
    const uint64_t before = world.link->Wakes();
    world.link->Send(hci::Command(hci::kReset));
    EXPECT_GT(world.link->Wakes(), before);
    world.module->SendToCard({0x04, 0x0F, 0x04, 0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(world.link->Take(14),
              (Bytes{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00, 0x04, 0x0F, 0x04, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(world.module->Counters().bytesToCard, 14u);
}

TEST_P(BothModuleTypes, ClearingTheWakeCallbackWaitsForACallInProgress) {
    ModuleOnBuiltin world(GetParam(), NoJunk());
    world.link.reset();  // the test's own callback instead
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::atomic<bool> finished{false};
    world.module->SetWakeCallback([&] {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        finished = true;
    });
    std::thread sender([&] { world.module->SendToCard({0x04, 0x0E, 0x00}); });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    std::atomic<bool> finishedWhenCleared{false};
    std::thread clearer([&] {
        world.module->SetWakeCallback(nullptr);
        finishedWhenCleared = finished.load();
    });
    std::this_thread::sleep_for(50ms);  // room for a wrong early return
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    sender.join();
    clearer.join();
    EXPECT_TRUE(finishedWhenCleared);
}

TEST_P(BothModuleTypes, CallbackMayReplaceItselfWithoutWaitingForItself) {
    ModuleOnBuiltin world(GetParam(), NoJunk());
    world.link.reset();
    int calls = 0;
    world.module->SetWakeCallback([&] {
        ++calls;
        world.module->SetWakeCallback(nullptr);
    });
    world.module->SendToCard({0x04, 0x0E, 0x00});
    world.module->SendToCard({0x04, 0x0E, 0x00});
    EXPECT_EQ(calls, 1);
}

INSTANTIATE_TEST_SUITE_P(CardTypes, BothModuleTypes, ::testing::Values(uint8_t{2}, uint8_t{3}),
                         [](const ::testing::TestParamInfo<uint8_t>& row) {
                             return row.param == 2 ? std::string("Ericsson") : std::string("Tervalo");
                         });

}  // namespace
}  // namespace sim
