// The fault storm: full-duplex traffic at the top rate on an Ericsson card
// and a Tervalo card at once, with checked content, while other threads
// wait on comm events, poll status and statistics, purge now and then and
// switch the line rate, and each card is pulled and put back every 2 s.
// Passes when no call overstays its time-outs, nothing crashes, every lost
// packet was cut by a disturbance that really cut it (see storm_traffic.h),
// each direction carries its floor between disturbances, every pull gives its
// removal notice, every line-rate switch that should succeed does, and the
// process holds its memory and handles flat (storm_memory.h).
//
//   btcard_storm [--seconds N] [--seed N] [--card ericsson|tervalo|both]
//                [--keep-settle] [--no-removal] [--no-purge] [--no-rate]
//                [--card-overruns] [--floor PERCENT] [--sample-every SECONDS] [--out FILE]
//
// --card-overruns lets a full card lose bytes as the device's would when its
// interrupt is served late; the driver counts them and the storm accounts
// for them, but on a loaded host they cut much of the traffic.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "sim/world.h"
#include "support/debug_print.h"
#include "tests/storm/storm_lane.h"
#include "tests/storm/storm_memory.h"
#include "tools/driver_module.h"

namespace {

struct Options {
    double seconds = 60;
    uint32_t seed = 1;
    bool ericsson = true;
    bool tervalo = true;
    std::string out;
    double samplePeriod = 10;
    storm::LaneSettings lane;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: btcard_storm [--seconds N] [--seed N] [--card ericsson|tervalo|both] [--keep-settle]\n"
                 "                    [--no-removal] [--no-purge] [--no-rate] [--card-overruns] [--floor PERCENT]\n"
                 "                    [--sample-every SECONDS] [--out FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--seconds") {
            const char* v = value();
            if (v == nullptr) return Usage();
            options.seconds = std::atof(v);
        } else if (arg == "--seed") {
            const char* v = value();
            if (v == nullptr) return Usage();
            options.seed = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
        } else if (arg == "--card") {
            const char* v = value();
            if (v == nullptr) return Usage();
            options.ericsson = std::strcmp(v, "tervalo") != 0;
            options.tervalo = std::strcmp(v, "ericsson") != 0;
        } else if (arg == "--keep-settle") {
            options.lane.keepSettle = true;
        } else if (arg == "--no-removal") {
            options.lane.removalPeriod = 0;
        } else if (arg == "--no-purge") {
            options.lane.purgePeriod = 0;
        } else if (arg == "--card-overruns") {
            options.lane.holdModuleWhenFull = false;
        } else if (arg == "--no-rate") {
            options.lane.ratePeriod = 0;
        } else if (arg == "--sample-every") {
            const char* v = value();
            if (v == nullptr) return Usage();
            options.samplePeriod = std::atof(v);
        } else if (arg == "--floor") {
            const char* v = value();
            if (v == nullptr) return Usage();
            options.lane.floor = std::atof(v) / 100.0;
        } else if (arg == "--inject-drop") {
            // Not in the usage: a test of the storm itself (an intact packet
            // in N treated as lost must fail the run).
            const char* v = value();
            if (v == nullptr) return Usage();
            options.lane.injectDropEvery = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
        } else if (arg == "--out") {
            const char* v = value();
            if (v == nullptr) return Usage();
            options.out = v;
        } else {
            return Usage();
        }
    }
    if (options.seconds <= 0 || options.samplePeriod <= 0) return Usage();

    // The driver's diagnostics would drown the report.
    debugMask = 0;
    plat::host::SetDebugSink([](const std::u16string&) {});
    tools::RegisterDriverModule();
    storm::Now();

    bool pass = true;
    std::string failed;  // the lanes that failed
    std::ostringstream report;
    {
        sim::WorldOptions worldOptions;
        worldOptions.paced = true;
        sim::World world(worldOptions);
        storm::Watchdog watchdog;
        std::vector<std::unique_ptr<storm::Lane>> lanes;
        uint8_t socket = 0;
        for (const uint8_t type : {sim::kEricssonCardType, sim::kTervaloCardType}) {
            if ((type == sim::kEricssonCardType && !options.ericsson) ||
                (type == sim::kTervaloCardType && !options.tervalo)) {
                continue;
            }
            storm::LaneSettings settings = options.lane;
            settings.cardType = type;
            settings.socket = socket++;
            settings.seed = options.seed * 7919u + type;
            lanes.push_back(std::make_unique<storm::Lane>(world, watchdog, settings));
            std::string error;
            if (!lanes.back()->Start(&error)) {
                std::fprintf(stderr, "storm: %s did not start: %s\n", lanes.back()->Name().c_str(), error.c_str());
                return 1;
            }
        }
        std::printf("storm: %zu card(s) for %.0f s (seed %u)\n", lanes.size(), options.seconds, options.seed);
        std::fflush(stdout);
        // The soak's watch: a minute's warm-up in a long run, half the run in
        // a short one.
        storm::ProcessSampler sampler(options.samplePeriod,
                                      storm::Now() + (options.seconds >= 120 ? 60.0 : options.seconds / 2));
        sampler.Start();
        std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
        sampler.Stop();
        for (auto& lane : lanes) lane->Stop();
        for (auto& lane : lanes) {
            if (!lane->Report(report)) {
                failed += (failed.empty() ? "" : ", ") + lane->Name();
                pass = false;
            }
        }
        pass &= sampler.Report(report);
        report << "calls made " << watchdog.Calls() << "; longest " << watchdog.Longest() << "\n";
    }
    const std::string verdict = pass ? "storm: PASS\n"
                                     : "storm: FAIL (" + (failed.empty() ? "the process" : failed) + ")\n";
    std::cout << report.str() << verdict;
    if (!options.out.empty()) {
        std::ofstream file(options.out);
        file << report.str() << verdict;
    }
    return pass ? 0 : 1;
}
