// The driver on the card model, explored: the real driver loaded by the
// device manager on Card Services, the paced card and the module's built-in
// controller, every thread a task of the deterministic scheduler in
// virtual time (tests/explore/model_world.h). Each scenario runs under a
// budget of seeds; BTCARD_EXPLORE_SECONDS runs more, BTCARD_EXPLORE_SEED
// replays one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <vector>

#include "device/device_context.h"
#include "engine/removal_notice.h"
#include "platform/constants.h"
#include "platform/deterministic.h"
#include "platform/platform.h"
#include "platform/serial_records.h"
#include "sim/socket.h"
#include "tests/explore/model_world.h"

namespace {

using explore::ModelOptions;
using explore::ModelWorld;
using Bytes = std::vector<uint8_t>;

// HCI Read_BD_ADDR, and the built-in controller's answer.
const Bytes kReadBdAddr = {0x01, 0x09, 0x10, 0x00};
const Bytes kBdAddrAnswer = {0x04, 0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x56, 0x34, 0x12, 0xCA, 0xDB, 0x00};

constexpr uint64_t kSeedsPerScenario = 24;
// A client task of the scenario's, at the normal priority.
class Client {
public:
    explicit Client(std::function<void()> body) : body_(std::move(body)) {
        handle_ = plat::CreateThread(
            [](void* argument) -> uint32_t {
                static_cast<Client*>(argument)->body_();
                return 0;
            },
            this, nullptr);
        if (handle_ == nullptr) plat::det::FailRun("a client could not be started");
    }
    ~Client() { Join(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Every call returns: a client blocked for good ends the run as a
    // deadlock, or as a livelock at the run's step limit (the model's
    // threads poll). No time-out here: the random strategy may let any
    // time-out pass at once.
    void Join() {
        if (handle_ == nullptr) return;
        plat::WaitForSingleObject(handle_, plat::INFINITE);
        plat::CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    std::function<void()> body_;
    plat::Handle handle_ = nullptr;
};

// What the clients of one session did.
struct Traffic {
    Bytes read;
    Bytes given;
    Bytes reported;
    bool writerDone = false;
};

// Writes `commands` Read_BD_ADDR commands, a pause between them.
void WriteCommands(const ModelWorld& world, uintptr_t open, Traffic& traffic, explore::ScenarioRandom& random,
                   int commands) {
    for (int i = 0; i < commands; ++i) {
        plat::Sleep(random.Next(8));
        traffic.given.insert(traffic.given.end(), kReadBdAddr.begin(), kReadBdAddr.end());
        const uint32_t sent = world.Device().Write(open, kReadBdAddr.data(), static_cast<uint32_t>(kReadBdAddr.size()));
        if (sent == plat::MAXDWORD) continue;
        if (sent > kReadBdAddr.size()) plat::det::FailRun("a write reported more bytes than it was given");
        traffic.reported.insert(traffic.reported.end(), kReadBdAddr.begin(), kReadBdAddr.begin() + sent);
    }
    traffic.writerDone = true;
}

// Reads until the writer is done and the line has been quiet for two reads.
void ReadUntilQuiet(const ModelWorld& world, uintptr_t open, Traffic& traffic, explore::ScenarioRandom& random) {
    uint8_t buffer[64];
    for (int quiet = 0; quiet < 2;) {
        const uint32_t got = world.Device().Read(open, buffer, 1 + random.Next(sizeof buffer));
        if (got == plat::MAXDWORD) {
            if (!traffic.writerDone) continue;
            return;  // the device went (a removal or a close)
        }
        traffic.read.insert(traffic.read.end(), buffer, buffer + got);
        quiet = got == 0 && traffic.writerDone ? quiet + 1 : 0;
    }
}

// After close the record shows no open, nothing held, nobody inside.
void CheckClosed(const ModelWorld& world) {
    const DeviceContext* ctx = world.Ctx();
    if (ctx->exclusion.clientsInside != 0 || ctx->exclusion.serviceRunning != 0) {
        plat::det::FailRun("the interrupt exclusion is still held after close");
    }
    if (ctx->openClaimed.load() != 0 || ctx->isOpen.load() != 0) {
        plat::det::FailRun("the device is still marked open after close");
    }
}

// A command out on an open device and its whole answer back.
bool Exchange(const ModelWorld& world, uintptr_t open) {
    if (world.Device().Write(open, kReadBdAddr.data(), static_cast<uint32_t>(kReadBdAddr.size())) !=
        kReadBdAddr.size()) {
        return false;
    }
    Bytes got;
    uint8_t buffer[32];
    for (int i = 0; i < 20 && got.size() < kBdAddrAnswer.size(); ++i) {
        const uint32_t n = world.Device().Read(open, buffer, sizeof buffer);
        if (n == plat::MAXDWORD) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got == kBdAddrAnswer;
}

// A fresh open works end to end: a command out, its whole answer back.
void CheckFreshSession(const ModelWorld& world) {
    const uintptr_t open = world.Open();
    if (open == 0) plat::det::FailRun("the device would not open again");
    world.SetReadTimeouts(open, 50, 0, 1000);
    plat::Sleep(100);  // the module's settle time after the open's reset
    if (!Exchange(world, open)) plat::det::FailRun("a fresh open got no whole answer to its command");
    if (world.Device().Close(open) == plat::kFalse) plat::det::FailRun("close failed");
    CheckClosed(world);
}

// The device opened for traffic: reads that wait a little, the module
// past its settle time.
uintptr_t OpenForTraffic(const ModelWorld& world) {
    const uintptr_t open = world.Open();
    if (open == 0) plat::det::FailRun("the device would not open");
    world.SetReadTimeouts(open, 20, 0, 100);
    plat::Sleep(60);
    return open;
}

// The driver tells a reader of a removal with a notice in the stream.
void StripRemovalNotices(Bytes& read) {
    const auto* notice = reinterpret_cast<const uint8_t*>(kRemovalNotice);
    for (auto at = read.begin();;) {
        at = std::search(at, read.end(), notice, notice + kRemovalNoticeLength);
        if (at == read.end()) return;
        at = read.erase(at, at + kRemovalNoticeLength);
    }
}

// One session of traffic on an open device: a reader and a writer, and the
// scenario's own client beside them. Checks the link after.
void Session(const ModelWorld& world, uintptr_t open, explore::ScenarioRandom& random, int commands,
             const std::function<void()>& beside, explore::LinkAllowance allowance) {
    Traffic traffic;
    {
        Client reader([&] { ReadUntilQuiet(world, open, traffic, random); });
        Client writer([&] { WriteCommands(world, open, traffic, random, commands); });
        Client other(beside);
    }
    StripRemovalNotices(traffic.read);
    if (world.CardLosses() != 0 || world.Ctx()->bytesDropped.load() != 0) allowance.receiveMayLose = true;
    explore::CheckLink(world.Record(), traffic.read, traffic.given, traffic.reported, allowance);
}

// The span of `count` bytes from `from` on, each stamped with the arrival
// of the first byte of its run (the tap's stamps): from the start of the
// first byte to the arrival of the last.
double LineSpan(const std::vector<uint64_t>& stamps, size_t from, size_t count, double byteMicros) {
    const uint64_t first = stamps[from];
    const uint64_t lastStamp = stamps[from + count - 1];
    const auto inLastRun = static_cast<size_t>(std::count(stamps.begin() + static_cast<ptrdiff_t>(from),
                                                          stamps.begin() + static_cast<ptrdiff_t>(from + count),
                                                          lastStamp));
    return static_cast<double>(lastStamp - first) + static_cast<double>(inLastRun) * byteMicros;
}

TEST(ModelExploration, ByteTimesHoldInVirtualTime) {
    // 1000 bytes from the module to the reader at the Tervalo card's
    // power-on rate all arrive, never faster than the wire, and where the
    // driver kept up, in the line time within two byte times. (A schedule
    // may let time pass inside the driver, as if it had computed that long:
    // the full card then keeps the module's bytes back.)
    constexpr uint32_t kBytes = 1000;
    constexpr double kByteMicros = 10.0 * 1e6 / 115200;
    double best = 1e12;
    for (uint64_t seed : {1u, 2u, 3u, 5u, 7u}) {
        double span = 0;
        const auto wallStart = std::chrono::steady_clock::now();
        const explore::ModelRunResult result = explore::RunModelSeed("ByteTimes", seed, [&](uint64_t) {
            ModelWorld world(ModelOptions{});
            const uintptr_t open = world.Open();
            if (open == 0) plat::det::FailRun("the device would not open");
            world.SetReadTimeouts(open, 50, 0, 500);
            plat::Sleep(100);
            // An event packet's indicator first: the driver takes the
            // stream up there after the open's reset.
            Bytes payload(kBytes);
            for (uint32_t i = 0; i < kBytes; ++i) payload[i] = static_cast<uint8_t>(i == 0 ? 0x04 : i * 7 + 5);
            const size_t before = world.Record().fromModule.size();
            world.Module().SendToCard(payload);
            Bytes got;
            uint8_t buffer[256];
            while (got.size() < kBytes) {
                const uint32_t n = world.Device().Read(open, buffer, sizeof buffer);
                if (n == 0 || n == plat::MAXDWORD) break;
                got.insert(got.end(), buffer, buffer + n);
            }
            if (got != payload) plat::det::FailRun("the reader did not get the module's 1000 bytes");
            span = LineSpan(world.Record().fromModuleAt, before, kBytes, kByteMicros);
            world.Device().Close(open);
        });
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        std::printf(
            "seed %llu: %u bytes in %.0f virtual us (line time %.0f us); the run %llu virtual ms, %.3f s wall\n",
            static_cast<unsigned long long>(seed), kBytes, span, kBytes * kByteMicros,
            static_cast<unsigned long long>(result.virtualMs), wall);
        EXPECT_GE(span, kBytes * kByteMicros - 2 * kByteMicros) << "seed " << seed;
        best = std::min(best, span);
    }
    EXPECT_NEAR(best, kBytes * kByteMicros, 2 * kByteMicros);
}

TEST(ModelExploration, TwoOpensRacing) {
    // Rounds of three opens at once: at most one holds the device at a
    // time, and the one that does has all of it (a command and its answer).
    constexpr int kRounds = 8;
    explore::ExploreModel("TwoOpensRacing", kSeedsPerScenario, [](uint64_t seed) {
        ModelWorld world(ModelOptions{});
        explore::ScenarioRandom random(seed);
        for (int round = 0; round < kRounds; ++round) {
            int held = 0;
            int succeeded = 0;
            auto opener = [&] {
                if (random.Next(4) == 0) plat::Sleep(random.Next(3));
                const uintptr_t open = world.Open();
                if (open == 0) return;
                ++succeeded;
                if (++held > 1) plat::det::FailRun("two opens of a device without sharing held it at once");
                world.SetReadTimeouts(open, 50, 0, 1000);
                plat::Sleep(60);  // the module's settle time after the open's reset
                if (!Exchange(world, open)) plat::det::FailRun("the open that won got no whole answer to a command");
                --held;
                world.Device().Close(open);
            };
            {
                Client a(opener);
                Client b(opener);
                Client c(opener);
            }
            if (succeeded == 0) plat::det::FailRun("none of three opens succeeded");
            CheckClosed(world);
        }
    });
}

TEST(ModelExploration, CloseAndReopenWhileAReaderWaits) {
    explore::ExploreModel("CloseAndReopenWhileAReaderWaits", kSeedsPerScenario, [](uint64_t seed) {
        ModelWorld world(ModelOptions{});
        explore::ScenarioRandom random(seed);
        const uintptr_t open = world.Open();
        if (open == 0) plat::det::FailRun("the device would not open");
        // Reads that wait for their whole count, however long, one after
        // another until one that begins once the close has returned: a read
        // the application issued beside the close may come into the driver
        // while the close runs or after it (its thread held up on the way),
        // and must return all the same.
        world.SetReadTimeouts(open, 0, 0, 0);
        bool closed = false;
        {
            Client reader([&] {
                uint8_t buffer[16];
                for (bool afterClose = false; !afterClose;) {
                    afterClose = closed;
                    world.Device().Read(open, buffer, sizeof buffer);
                }
            });
            Client closer([&] {
                plat::Sleep(random.Next(30));
                world.Device().Close(open);
                closed = true;
            });
        }
        CheckClosed(world);
        CheckFreshSession(world);
    });
}

TEST(ModelExploration, CardPulledMidTransferAndPutBack) {
    explore::ExploreModel("CardPulledMidTransferAndPutBack", kSeedsPerScenario, [](uint64_t seed) {
        ModelWorld world(ModelOptions{});
        explore::ScenarioRandom random(seed);
        const uintptr_t open = OpenForTraffic(world);
        Session(
            world, open, random, 12,
            [&] {
                plat::Sleep(random.Next(60));
                world.Socket().RemoveCard();
                plat::Sleep(random.Next(40));
                world.Socket().ReinsertCard();
            },
            explore::LinkAllowance{true, true, false});
        world.Device().Close(open);
        CheckClosed(world);
        CheckFreshSession(world);
    });
}

struct RateSwitch {
    const char* name;
    uint8_t cardType;
    uint32_t rate;
};

// The row's name in the test's name, not its bytes.
void PrintTo(const RateSwitch& row, std::ostream* out) { *out << row.name; }

class ModelRateSwitch : public ::testing::TestWithParam<RateSwitch> {};

TEST_P(ModelRateSwitch, TrafficAroundARateSwitch) {
    // A switch may fail (the Ericsson card's refuses while the send ring
    // holds bytes, and a wait for the command or its answer may time out);
    // one that succeeded leaves the card and the module at the new rate,
    // and the link carries a command and its whole answer there.
    const RateSwitch row = GetParam();
    uint64_t switched = 0;
    explore::ExploreModel(row.name, kSeedsPerScenario, [row, &switched](uint64_t seed) {
        ModelOptions options;
        options.cardType = row.cardType;
        ModelWorld world(options);
        explore::ScenarioRandom random(seed);
        const uintptr_t open = OpenForTraffic(world);
        bool succeeded = false;
        Session(
            world, open, random, 8,
            [&] {
                // Mostly once the writes have left (the Ericsson card's switch
                // refuses while the send ring holds bytes), sometimes amid them.
                plat::Sleep(random.Next(4) == 0 ? random.Next(30) : 30 + random.Next(40));
                succeeded = world.SetRate(open, row.rate);
            },
            explore::LinkAllowance{true, true, true});
        if (succeeded) {
            ++switched;
            world.Card().WaitForLinkIdle(std::chrono::seconds(1));
            const sim::CardState state = world.Card().State();
            if (state.cardRate != row.rate || state.moduleRate != row.rate) {
                char what[120];
                std::snprintf(what, sizeof what, "after the switch to %u the card runs at %u and the module at %u",
                              row.rate, state.cardRate, state.moduleRate);
                plat::det::FailRun(what);
            }
            world.SetReadTimeouts(open, 50, 0, 1000);
            Traffic after;
            explore::ScenarioRandom quiet(seed + 1);
            {
                Client reader([&] { ReadUntilQuiet(world, open, after, quiet); });
                Client writer([&] { WriteCommands(world, open, after, quiet, 1); });
            }
            if (after.read.size() < kBdAddrAnswer.size() ||
                !std::equal(kBdAddrAnswer.begin(), kBdAddrAnswer.end(),
                            after.read.end() - static_cast<ptrdiff_t>(kBdAddrAnswer.size()))) {
                plat::det::FailRun("after the rate switch a command got no whole answer");
            }
        }
        world.Device().Close(open);
        CheckClosed(world);
    });
    EXPECT_GT(switched, 0u) << "no seed switched the rate: the scenario tests nothing";
}

INSTANTIATE_TEST_SUITE_P(Cards, ModelRateSwitch,
                         ::testing::Values(RateSwitch{"EricssonRateSwitch", sim::kEricssonCardType, 460800},
                                           RateSwitch{"TervaloRateSwitch", sim::kTervaloCardType, 921600}),
                         [](const ::testing::TestParamInfo<RateSwitch>& row) { return row.param.name; });

TEST(ModelExploration, AModuleThatStopsAnswering) {
    explore::ExploreModel("AModuleThatStopsAnswering", kSeedsPerScenario, [](uint64_t seed) {
        ModelWorld world(ModelOptions{});
        explore::ScenarioRandom random(seed);
        const uintptr_t open = OpenForTraffic(world);
        Session(
            world, open, random, 10,
            [&] {
                plat::Sleep(random.Next(50));
                world.Module().SetSilent(true);
            },
            explore::LinkAllowance{});
        world.Device().Close(open);
        CheckClosed(world);
        world.Module().SetSilent(false);
        CheckFreshSession(world);
    });
}

// A seed is the whole run: the same seed, the same hash.
TEST(ModelExploration, OneSeedOneRun) {
    auto scenario = [](uint64_t seed) {
        ModelWorld world(ModelOptions{});
        explore::ScenarioRandom random(seed);
        const uintptr_t open = OpenForTraffic(world);
        Session(
            world, open, random, 4, [] {}, explore::LinkAllowance{});
        world.Device().Close(open);
    };
    for (uint64_t seed : {4u, 5u}) {
        const uint64_t first = explore::RunModelSeed("OneSeedOneRun", seed, scenario).hash;
        EXPECT_EQ(explore::RunModelSeed("OneSeedOneRun", seed, scenario).hash, first) << "seed " << seed;
        EXPECT_NE(explore::RunModelSeed("OneSeedOneRun", seed + 2, scenario).hash, first) << "seed " << seed;
    }
}

}  // namespace
