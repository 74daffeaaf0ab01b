#include "tests/explore/exploration.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/standalone_device.h"
#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "engine/interrupt_service.h"
#include "engine/register_map.h"
#include "platform/constants.h"
#include "platform/deterministic.h"
#include "platform/platform.h"
#include "platform/serial_records.h"
#include "support/ring_buffer.h"
#include "tests/explore/explore_card.h"
#include "tests/explore/record_guards.h"
#include "tests/explore/seed_budget.h"

namespace explore {
namespace {

constexpr int kModuleLevel = 50;      // the card acts when its time comes
constexpr int kInterruptLevel = 100;  // Card Services' interrupt thread
constexpr uint32_t kMaxServicesPerEdge = 1000;
constexpr uint32_t kRtsPatienceMs = 10000;
constexpr uint32_t kQuietAfterDoneMs = 20;

// The scenario's own choices: a generator apart from the scheduler's, so
// that what the clients do depends on the seed alone.
uint64_t Mix64(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Runs `body` as a task at `level`.
plat::Handle StartTask(std::function<void()>* body, int level) {
    plat::Handle thread = plat::CreateThread(
        [](void* argument) -> uint32_t {
            (*static_cast<std::function<void()>*>(argument))();
            return 0;
        },
        body, nullptr);
    if (thread == nullptr) plat::det::FailRun("a task could not be started");
    if (level >= 0) plat::det::SetTaskLevel(thread, level);
    return thread;
}

void Join(plat::Handle thread) {
    plat::WaitForSingleObject(thread, plat::INFINITE);
    plat::CloseHandle(thread);
}

bool Control(World& world, uint32_t code, const void* in, uint32_t inLength) {
    uint32_t returned = 0;
    return KVZ_IOControl(world.open, code, static_cast<uint8_t*>(const_cast<void*>(in)), inLength, nullptr, 0,
                         &returned) != plat::kFalse;
}

uint8_t ModuleByte(size_t index) { return static_cast<uint8_t>(index * 13 + 7); }
uint8_t WriterByte(size_t index) { return static_cast<uint8_t>(index * 31 + 3); }

// The module: receive buffers of 1 to 31 bytes at their byte times (about
// 12 bytes a millisecond), held while the driver holds RTS off; a buffer
// that finds both hardware buffers taken is an overrun. Every
// outOfTurnEvery-th buffer goes into the buffer the driver does not expect.
void RunModule(World& world, uint32_t chunks, uint32_t outOfTurnEvery) {
    size_t index = 0;
    uint32_t resetsSeen = 0;
    // A reset the driver made since the last buffer: what comes after is a
    // stretch of its own.
    const auto noteReset = [&] {
        if (world.card->Resets() == resetsSeen) return;
        resetsSeen = world.card->Resets();
        world.sinceReset = world.handedOver.size();
        world.resetStarts.push_back(world.sinceReset);
    };
    for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
        const uint32_t length = 1 + world.Next(31);
        plat::Sleep(1 + length / 12);
        if (world.rtsHeldByClient && world.card->RtsOn()) {
            plat::det::FailRun("RTS is on while a client holds it off");
        }
        for (uint32_t waited = 0; !world.card->RtsOn(); ++waited) {
            if (waited == kRtsPatienceMs) plat::det::FailRun("RTS stayed off for 10 s while the module waited");
            plat::Sleep(1);
        }
        noteReset();
        uint8_t bytes[31];
        for (uint32_t i = 0; i < length; ++i) bytes[i] = ModuleByte(index + i);
        index += length;
        if (outOfTurnEvery != 0 && chunk % outOfTurnEvery == outOfTurnEvery - 1 && world.card->CanHandOverOutOfTurn()) {
            // A card that lost its turn sends nothing more until the driver
            // has reset it (what it held may still reach the reader).
            const uint32_t resets = world.card->Resets();
            world.card->HandOverOutOfTurn(bytes, length);
            world.handedOver.insert(world.handedOver.end(), bytes, bytes + length);
            ++world.outOfTurn;
            for (uint32_t waited = 0; world.card->Resets() == resets; ++waited) {
                if (waited == kRtsPatienceMs) plat::det::FailRun("the driver did not reset a card that lost its turn");
                plat::Sleep(1);
            }
        } else if (world.card->CanHandOver()) {
            world.card->HandOver(bytes, length);
            world.handedOver.insert(world.handedOver.end(), bytes, bytes + length);
        } else {
            world.card->Overrun();
            ++world.overruns;
        }
    }
    // The last buffer may have been one out of turn: its reset counts too.
    noteReset();
    world.moduleDone = true;
}

// Card Services' interrupt thread: the line's rising edge wakes it, and it
// calls the service while the line stays up (level-triggered).
void ServeInterrupts(World& world, plat::Handle line, const bool& stop) {
    for (;;) {
        plat::WaitForSingleObject(line, plat::INFINITE);
        if (stop) return;
        for (uint32_t n = 0; world.card->LineUp(); ++n) {
            if (n == kMaxServicesPerEdge) plat::det::FailRun("the interrupt line stays up however often it is served");
            CardInterruptService(world.open);
        }
    }
}

// The length of the longest prefix of `part` that is a subsequence of
// `whole`: part.size() when all of it is.
size_t MatchedPrefix(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
    size_t at = 0;
    for (uint8_t byte : whole) {
        if (at < part.size() && part[at] == byte) ++at;
    }
    return at;
}

bool IsSubsequence(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
    return MatchedPrefix(part, whole) == part.size();
}

bool IsPacketIndicator(uint8_t byte) { return byte >= 1 && byte <= 4; }

// A reset loses what the card and the ring hold, the newest bytes, and the
// stream is taken up at the next packet indicator: a single reader's bytes
// are, stretch by stretch between resets, the first ones the module handed
// over (after the indicator), so many of them and none missing in between
// (a reader that skips bytes stored after a reset loses some at the start
// of a stretch).
bool FollowsResets(const std::vector<uint8_t>& read, const std::vector<uint8_t>& handedOver,
                   const std::vector<size_t>& starts) {
    struct Stretch {
        size_t from, to;
    };
    // Before the first reset the module's stream is read from its first byte.
    std::vector<Stretch> stretches{Stretch{0, starts.empty() ? handedOver.size() : starts[0]}};
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t to = k + 1 < starts.size() ? starts[k + 1] : handedOver.size();
        size_t from = starts[k];
        while (from < to && !IsPacketIndicator(handedOver[from])) ++from;
        stretches.push_back(Stretch{from, to});
    }
    // failed[k][r]: the stretches from k on cannot give read[r..].
    std::vector<std::vector<bool>> failed(stretches.size(), std::vector<bool>(read.size() + 1, false));
    std::function<bool(size_t, size_t)> fits = [&](size_t k, size_t r) {
        if (k == stretches.size()) return r == read.size();
        if (failed[k][r]) return false;
        size_t common = 0;
        while (r + common < read.size() && stretches[k].from + common < stretches[k].to &&
               read[r + common] == handedOver[stretches[k].from + common]) {
            ++common;
        }
        for (size_t taken = common + 1; taken-- > 0;) {
            if (fits(k + 1, r + taken)) return true;
        }
        failed[k][r] = true;
        return false;
    };
    return fits(0, 0);
}

void CheckStreams(const World& world) {
    size_t total = 0;
    for (const auto& read : world.reads) {
        const size_t matched = MatchedPrefix(read, world.handedOver);
        if (matched != read.size()) {
            char what[200];
            std::snprintf(what, sizeof what,
                          "a reader got bytes the module did not send, or out of order, or twice: of %zu bytes "
                          "read, the first %zu follow the module's %zu",
                          read.size(), matched, world.handedOver.size());
            if (EnvironmentNumber("BTCARD_EXPLORE_VERBOSE", 0) != 0) {
                // The module's bytes are 13 i + 7: print each as its i (mod 256).
                for (uint8_t byte : read) std::fprintf(stderr, "%d ", static_cast<uint8_t>((byte - 7) * 197));
                std::fprintf(stderr, "\n");
            }
            plat::det::FailRun(what);
        }
        total += read.size();
    }
    const bool mayLose = world.purged || world.outOfTurn != 0 || world.ctx->bytesDropped.load() != 0;
    if (total > world.handedOver.size() || (!mayLose && total != world.handedOver.size())) {
        char what[160];
        std::snprintf(what, sizeof what, "the readers got %zu bytes of the %zu the module handed over", total,
                      world.handedOver.size());
        plat::det::FailRun(what);
    }
    if (!world.purged && world.ctx->bytesDropped.load() == 0 && world.reads.size() == 1 &&
        !FollowsResets(world.reads[0], world.handedOver, world.resetStarts)) {
        plat::det::FailRun("the reader missed bytes the module sent after a card reset, and got later ones");
    }
    // After the last reset the stream is taken up at the first packet
    // indicator, and from there nothing may be missing.
    if (world.outOfTurn != 0 && !world.purged && world.reads.size() == 1) {
        size_t from = world.sinceReset;
        while (from < world.handedOver.size() && !IsPacketIndicator(world.handedOver[from])) ++from;
        const size_t tail = world.handedOver.size() - from;
        const std::vector<uint8_t>& read = world.reads[0];
        if (tail > 0 &&
            (read.size() < tail || !std::equal(world.handedOver.begin() + static_cast<ptrdiff_t>(from),
                                               world.handedOver.end(), read.end() - static_cast<ptrdiff_t>(tail)))) {
            plat::det::FailRun("bytes the module sent after the last card reset did not all reach the reader");
        }
    }
    if (!IsSubsequence(world.card->Sent(), world.given)) {
        plat::det::FailRun("the card sent bytes no write was given, or out of order, or twice");
    }
    // A purge or a card reset empties the send ring, reported bytes and all.
    const bool sendMayLose = world.sendPurged || world.outOfTurn != 0;
    if (!sendMayLose && !IsSubsequence(world.reportedSent, world.card->Sent())) {
        plat::det::FailRun("a write reported bytes the card did not send");
    }
}

void RunWorld(const Scenario& scenario, World& world) {
    static ExploreCard* card = new ExploreCard(kEricssonCard);  // its window lives for the process
    plat::Handle line = plat::CreateEvent(plat::kFalse, plat::kFalse, nullptr);
    card->Restart(line);
    world.card = card;
    bench::StandaloneDevice::Options options;
    auto device = std::make_unique<bench::StandaloneDevice>(card->Window(), kEricssonCard, options);
    if (!device->Valid()) plat::det::FailRun("the device could not be set up");
    world.ctx = device->Ctx();
    world.open = device->Handle();
    plat::det::NameMemory(world.ctx, sizeof(DeviceContext), "DeviceContext");
    plat::det::NameMemory(world.ctx->receiveBuffer, sizeof(RingBuffer), "receiveBuffer");
    plat::det::NameMemory(world.ctx->sendBuffer, sizeof(RingBuffer), "sendBuffer");
    GuardDocumentedFields(world.ctx);
    const plat::COMMTIMEOUTS timeouts{plat::MAXDWORD, plat::MAXDWORD, 20, 0, 50};
    Control(world, plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts);

    bool stop = false;
    std::function<void()> interrupt = [&] { ServeInterrupts(world, line, stop); };
    std::function<void()> module = [&] { RunModule(world, scenario.moduleChunks, scenario.outOfTurnEvery); };
    plat::Handle interruptTask = StartTask(&interrupt, kInterruptLevel);
    plat::Handle moduleTask = StartTask(&module, kModuleLevel);
    std::vector<std::function<void()>> bodies;
    bodies.reserve(scenario.clients.size());
    for (const auto& client : scenario.clients) bodies.push_back([&world, &client] { client(world); });
    std::vector<plat::Handle> clients;
    for (auto& body : bodies) clients.push_back(StartTask(&body, -1));

    Join(moduleTask);
    // A wait on the mask ends when the mask is set again: once the module
    // is done, the mask is set until every client has left.
    for (plat::Handle client : clients) {
        while (plat::WaitForSingleObject(client, 10) == plat::WAIT_TIMEOUT) {
            const uint32_t mask = plat::EV_RXCHAR;
            Control(world, plat::IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask);
        }
        plat::CloseHandle(client);
    }
    stop = true;
    plat::SetEvent(line);
    Join(interruptTask);

    if (world.ctx->exclusion.clientsInside != 0 || world.ctx->exclusion.serviceRunning != 0) {
        plat::det::FailRun("the interrupt exclusion is still held after every client left");
    }
    CheckStreams(world);
    device.reset();
    card->Restart(nullptr);
    plat::CloseHandle(line);
}

std::string ReplayCommand(const Scenario& scenario, uint64_t seed) {
    char command[256];
    std::snprintf(command, sizeof command,
                  "BTCARD_EXPLORE_SEED=%" PRIu64 " gdb --args build/bin/exploration_test --gtest_filter='*%s*'", seed,
                  scenario.name);
    return command;
}

}  // namespace

uint32_t World::Next(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(Mix64(&random) % bound); }

uint64_t RunSeed(const Scenario& scenario, uint64_t seed, bool recordSteps) {
    plat::det::RunOptions options;
    options.seed = seed;
    options.strategy = seed % 2 == 0 ? plat::det::Strategy::Random : plat::det::Strategy::Pct;
    options.pctSteps = scenario.pctSteps;
    options.replay = ReplayCommand(scenario, seed);
    options.recordSteps = recordSteps;
    options.checkRaces = EnvironmentNumber("BTCARD_EXPLORE_RACES", 1) != 0;
    const plat::det::RunResult result = plat::det::Run(options, [&] {
        World world;
        world.seed = seed;
        world.random = seed * 0x2545F4914F6CDD1Dull;
        RunWorld(scenario, world);
    });
    if (EnvironmentNumber("BTCARD_EXPLORE_VERBOSE", 0) != 0) {
        std::printf("%s: seed %" PRIu64 ": %" PRIu64 " steps, %" PRIu64 " decisions, %" PRIu64 " virtual ms\n",
                    scenario.name, seed, result.steps, result.decisions, result.virtualMs);
    }
    return result.hash;
}

uint64_t Explore(const Scenario& scenario, uint64_t budget) {
    return ExploreSeeds(scenario.name, budget, [&](uint64_t seed) { return RunSeed(scenario, seed); });
}

void ReadUntilModuleDone(World& world) {
    world.reads.emplace_back();
    const size_t mine = world.reads.size() - 1;
    uint8_t buffer[64];
    int emptyAfterDone = 0;
    while (emptyAfterDone < 2) {
        const uint32_t got = KVZ_Read(world.open, buffer, 1 + world.Next(sizeof buffer));
        if (got == plat::MAXDWORD) plat::det::FailRun("a read failed");
        world.reads[mine].insert(world.reads[mine].end(), buffer, buffer + got);
        emptyAfterDone = got == 0 && world.moduleDone ? emptyAfterDone + 1 : 0;
    }
}

void ReadPiecesUntilModuleDone(World& world, uint32_t largest) {
    const plat::COMMTIMEOUTS atOnce{plat::MAXDWORD, 0, 0, 0, 50};
    Control(world, plat::IOCTL_SERIAL_SET_TIMEOUTS, &atOnce, sizeof atOnce);
    world.reads.emplace_back();
    const size_t mine = world.reads.size() - 1;
    std::vector<uint8_t> buffer(largest);
    int emptyAfterDone = 0;
    while (emptyAfterDone < 2) {
        const uint32_t got = KVZ_Read(world.open, buffer.data(), 1 + world.Next(largest));
        if (got == plat::MAXDWORD) plat::det::FailRun("a read failed");
        world.reads[mine].insert(world.reads[mine].end(), buffer.data(), buffer.data() + got);
        emptyAfterDone = got == 0 && world.moduleDone ? emptyAfterDone + 1 : 0;
        // Once the module is done, the card may still hold its last buffers:
        // the stream is over when it stays empty for a while.
        if (emptyAfterDone != 0) plat::Sleep(kQuietAfterDoneMs);
    }
}

void WriteChunks(World& world, uint32_t writes) {
    uint8_t buffer[40];
    size_t index = 0;
    for (uint32_t w = 0; w < writes; ++w) {
        const uint32_t length = 1 + world.Next(sizeof buffer);
        for (uint32_t i = 0; i < length; ++i) buffer[i] = WriterByte(index + i);
        index += length;
        world.given.insert(world.given.end(), buffer, buffer + length);
        const uint32_t reported = KVZ_Write(world.open, buffer, length);
        if (reported == plat::MAXDWORD) continue;
        if (reported > length) plat::det::FailRun("a write reported more bytes than it was given");
        world.reportedSent.insert(world.reportedSent.end(), buffer, buffer + reported);
        plat::Sleep(world.Next(5));
    }
}

void Purge(World& world, uint32_t flags) {
    plat::Sleep(world.Next(30));
    if ((flags & (plat::PURGE_RXCLEAR | plat::PURGE_RXABORT)) != 0) world.purged = true;
    if ((flags & plat::PURGE_TXCLEAR) != 0) world.sendPurged = true;
    Control(world, plat::IOCTL_SERIAL_PURGE, &flags, sizeof flags);
}

void SetRts(World& world, bool on) {
    plat::Sleep(world.Next(20));
    if (on) world.rtsHeldByClient = false;
    Control(world, on ? plat::IOCTL_SERIAL_SET_RTS : plat::IOCTL_SERIAL_CLR_RTS, nullptr, 0);
    if (!on) world.rtsHeldByClient = true;
}

void KeepBusyUntilDone(World& world) {
    while (!world.moduleDone) plat::det::SchedulingPoint();
}

namespace {

// Waits on the mask for received bytes until the module is done, `onWake`
// after each wait that ends before.
void WaitOnMaskUntilDone(World& world, const std::function<void()>& onWake) {
    const uint32_t mask = plat::EV_RXCHAR;
    Control(world, plat::IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask);
    while (!world.moduleDone) {
        uint32_t events = 0;
        uint32_t returned = 0;
        KVZ_IOControl(world.open, plat::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, reinterpret_cast<uint8_t*>(&events),
                      sizeof events, &returned);
        if (!world.moduleDone) onWake();
    }
}

}  // namespace

void ComputeOnReceiveUntilDone(World& world, const EagerThread& thread) {
    plat::SetThreadPriority(plat::GetCurrentThread(), thread.priority);
    WaitOnMaskUntilDone(world, [&] {
        if (world.Next(thread.oneWakeIn) != 0) return;
        const uint32_t ms = thread.shortestMs + world.Next(thread.longestMs - thread.shortestMs + 1);
        plat::det::Compute(uint64_t{1000} * ms);
    });
}

void WaitOnMaskUntilDone(World& world) {
    WaitOnMaskUntilDone(world, [] {});
}

}  // namespace explore
